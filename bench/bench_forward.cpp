// Latency of a small GET that a phone sends through the daemon to the app (authentication,
// forwarding, relay), against the same request sent straight to the app, in one run; the
// daemon's own /health on the same connection shows what TLS and the server cost without the
// forwarding, against nginx serving the same body as a small file over TLS with the same key
// type (the anchor, when installed). The kinds of request take turns, so that all meet the same
// load on a shared machine; then each kind is timed alone, back to back, as a client sending only
// it sees it, with the server's CPU time per request. The app is the test stand-in; the daemon is
// the real program from the bundle.
//
//   bench_forward [requests] [daemon program] [earlier daemon program]
//                 (default 3000, the bundle's daemon, none)
//
// An earlier build given as well runs beside the first, on a copy of its home and a phone port
// of its own, and its requests take their turns with the others: two builds compared under the
// same load, which runs taken one after the other on a shared machine do not give.
//
// Runs itself in a network namespace of its own, so the daemon's fixed ports never meet a
// running daemon or app.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/free_port.h"
#include "bench/in_netns.h"
#include "bench/nginx.h"
#include "bench/percentile.h"
#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavlo::phone::HeaderList;
using tavlo::phone::HttpsClient;

constexpr const char* kToken = "bench-token-of-a-paired-phone-0000000000000";
constexpr const char* kPath = "/api/bench/state?x=1";
// Requests of each kind sent first, untimed.
constexpr int kWarmUp = 50;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_forward: %s\n", what.c_str());
  std::exit(1);
}

void check(const tavlo::Result<tavlo::phone::HttpReply>& reply) {
  if (!reply) fail("request failed: " + reply.error().message);
  if (reply->status != 200) fail("unexpected status " + std::to_string(reply->status));
}

// One kind of request, timed one at a time.
struct Road {
  const char* name;
  std::function<void()> request;
  std::vector<double> in_turn;  // timings with the other kinds in between
  std::vector<double> alone;    // timings of requests of this kind only, one after the other

  double percentile(double p) const { return tavlo::bench::percentile(in_turn, p); }
  double alone_median() const { return tavlo::bench::percentile(alone, 0.5); }
  void time(std::vector<double>& into) {
    auto before = Clock::now();
    request();
    into.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
};

// Sends one request of each road in turn, `count` rounds after the warm-up, so that every road
// meets the same load on the machine.
void timeInTurn(std::vector<Road*> roads, int count) {
  for (int i = 0; i < kWarmUp; ++i) {
    for (auto* road : roads) road->request();
  }
  for (int i = 0; i < count; ++i) {
    for (auto* road : roads) road->time(road->in_turn);
  }
}

// Times `count` requests of `road` one after the other, as a client that sends only these would,
// and gives the CPU time the server `pid` spent per request meanwhile.
double timeAlone(Road& road, int count, pid_t pid) {
  double before = tavlo::bench::cpuSecondsOf(pid);
  for (int i = 0; i < count; ++i) road.time(road.alone);
  return (tavlo::bench::cpuSecondsOf(pid) - before) * 1e6 / count;
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
  std::string program = argc > 2 ? argv[2] : tavlo::testing::tavlod_path();
  std::optional<std::string> earlier_program;
  if (argc > 3) earlier_program = argv[3];

  tavlo::testing::TempDir home;
  auto now = int64_t(tavlo::unix_now());
  tavlo::e2e::write_paired_phones(home.path(), {{"0000000000a1", kToken, true, now, "", 0}});
  std::string code = tavlo::e2e::access_code_of(home.path());
  if (code.empty()) fail("the daemon gave no access code");

  tavlo::testing::FakeApp app(code);
  tavlo::testing::FakeReply state;
  state.headers = {{"ETag", "\"s1\""}};
  state.body = R"({"frontmost":"Finder","windows":3,"muted":false})";
  app.route("GET", "/api/bench/state", state);

  tavlo::testing::Daemon daemon(program, home.path(), {}, {});
  if (!daemon.wait_ready(tavlo::loopback::kDefaultPhonePort)) {
    fail("the daemon did not start: " + daemon.process().err());
  }

  auto phone = HttpsClient::connect_tls(tavlo::loopback::kDefaultPhonePort);
  if (!phone) fail("no TLS connection: " + phone.error().message);
  const HeaderList bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  Road forwarded{"phone -> daemon -> app", [&] { check((*phone)->request("GET", kPath, bearer)); }};
  Road health{"phone -> daemon /health", [&] { check((*phone)->request("GET", "/health")); }};

  // The earlier build: the same phone paired, the same access code, the same app. The loopback
  // listener's fixed port is the first daemon's, which forwarding does not use.
  tavlo::testing::TempDir earlier_home;
  std::unique_ptr<tavlo::testing::Daemon> earlier;
  std::unique_ptr<HttpsClient> earlier_phone;
  Road earlier_forwarded{"  earlier build -> app",
                         [&] { check(earlier_phone->request("GET", kPath, bearer)); }};
  Road earlier_health{"  earlier build /health",
                      [&] { check(earlier_phone->request("GET", "/health")); }};
  if (earlier_program) {
    std::filesystem::copy(home.path(), earlier_home.path(),
                          std::filesystem::copy_options::recursive |
                              std::filesystem::copy_options::copy_symlinks |
                              std::filesystem::copy_options::overwrite_existing);
    uint16_t port = tavlo::bench::freePort();
    earlier = std::make_unique<tavlo::testing::Daemon>(
        *earlier_program, earlier_home.path(),
        tavlo::testing::EnvChanges{{"TAVLOD_PORT", std::to_string(port)}},
        std::vector<std::string>{});
    if (!earlier->wait_ready(port)) {
      fail("the earlier daemon did not start: " + earlier->process().err());
    }
    auto client = HttpsClient::connect_tls(port);
    if (!client) fail("no TLS connection to the earlier daemon: " + client.error().message);
    earlier_phone = std::move(*client);
  }

  // The app closes every connection after its reply, so each request opens one, as the daemon's
  // own requests to it do.
  const HeaderList with_code = {{std::string(tavlo::loopback::kAccessCodeHeader), code}};
  Road direct{"straight to the app", [&] {
                auto client = HttpsClient::connect_plain(tavlo::loopback::kLocalApiPort);
                if (!client) fail("no connection to the app: " + client.error().message);
                check((*client)->request("GET", kPath, with_code));
              }};
  // What opening each of those connections costs on its own.
  Road connects{"connect to the app alone", [&] {
                  if (!HttpsClient::connect_plain(tavlo::loopback::kLocalApiPort))
                    fail("no connection to the app");
                }};
  std::vector<Road*> roads{&forwarded, &direct, &health, &connects};
  if (earlier) {
    roads.push_back(&earlier_forwarded);
    roads.push_back(&earlier_health);
  }

  // The anchor: nginx answering a file that holds /health's body, on a kept-alive connection.
  auto health_reply = (*phone)->request("GET", "/health");
  check(health_reply);
  tavlo::testing::TempDir site;
  std::ofstream(site.path() + "/health") << health_reply->body;
  auto nginx = tavlo::bench::Nginx::start(site.path(), tavlo::bench::freePort());
  std::unique_ptr<HttpsClient> nginx_client;
  Road nginx_small{"nginx small file (TLS)",
                   [&] { check(nginx_client->request("GET", "/health")); }};
  if (nginx) {
    auto client = HttpsClient::connect_tls(nginx->port());
    if (!client) fail("no TLS connection to nginx: " + client.error().message);
    nginx_client = std::move(*client);
    roads.push_back(&nginx_small);
  }

  timeInTurn(roads, count);
  pid_t daemon_pid = daemon.process().pid();
  double forwarded_cpu = timeAlone(forwarded, count, daemon_pid);
  double health_cpu = timeAlone(health, count, daemon_pid);
  timeAlone(direct, count, ::getpid());  // the app stand-in runs in this process
  double nginx_cpu = nginx ? timeAlone(nginx_small, count, nginx->pid()) : 0;
  double earlier_forwarded_cpu = 0;
  double earlier_health_cpu = 0;
  if (earlier) {
    earlier_forwarded_cpu = timeAlone(earlier_forwarded, count, earlier->process().pid());
    earlier_health_cpu = timeAlone(earlier_health, count, earlier->process().pid());
  }

  std::printf("%d small GETs of each kind, one at a time: the kinds in turn, then each alone\n",
              count);
  std::printf("%-28s %10s %10s %10s %14s\n", "", "p50 us", "p99 us", "alone p50", "server CPU us");
  auto line = [](const Road& road, std::optional<double> cpu) {
    std::printf("%-28s %10.0f %10.0f", road.name, road.percentile(0.5), road.percentile(0.99));
    if (road.alone.empty()) {
      std::printf(" %10s", "-");
    } else {
      std::printf(" %10.0f", road.alone_median());
    }
    if (cpu) std::printf(" %14.0f", *cpu);
    std::printf("\n");
  };
  line(forwarded, forwarded_cpu);
  line(direct, std::nullopt);
  line(health, health_cpu);
  line(connects, std::nullopt);
  if (nginx) line(nginx_small, nginx_cpu);
  if (earlier) {
    line(earlier_forwarded, earlier_forwarded_cpu);
    line(earlier_health, earlier_health_cpu);
  }
  std::printf("forwarded / direct: %.2fx the median latency in turn, %.2fx alone (goal <= 2x)\n",
              forwarded.percentile(0.5) / direct.percentile(0.5),
              forwarded.alone_median() / direct.alone_median());
  if (nginx) {
    std::printf(
        "/health / nginx small file: %.2fx the median latency in turn, %.2fx alone (goal <= "
        "1.5x)\n",
        health.percentile(0.5) / nginx_small.percentile(0.5),
        health.alone_median() / nginx_small.alone_median());
  }
  if (earlier) {
    std::printf(
        "earlier build forwarded / direct: %.2fx the median latency in turn, %.2fx alone\n"
        "this build / earlier build, forwarded: %.2fx in turn, %.2fx alone, %.2fx the CPU\n",
        earlier_forwarded.percentile(0.5) / direct.percentile(0.5),
        earlier_forwarded.alone_median() / direct.alone_median(),
        forwarded.percentile(0.5) / earlier_forwarded.percentile(0.5),
        forwarded.alone_median() / earlier_forwarded.alone_median(),
        forwarded_cpu / earlier_forwarded_cpu);
  }
  return 0;
}
