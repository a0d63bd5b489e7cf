// Requests per second and latency of a small GET that a phone sends through the daemon to the
// app (authentication, forwarding, relay), against the same request sent straight to the app,
// in one run; the daemon's own /health on the same connection shows what TLS and the server
// cost without the forwarding, against nginx serving the same body as a small file over TLS with
// the same key type (the anchor, when installed). The app is the test stand-in; the daemon is the
// real program from the bundle.
//
//   bench_forward [requests]   (default 3000)
//
// Runs itself in a network namespace of its own, so the daemon's fixed ports never meet a
// running daemon or app.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench/free_port.h"
#include "bench/in_netns.h"
#include "bench/nginx.h"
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

struct Run {
  std::vector<double> micros;  // per request
  double seconds = 0;

  double per_second() const { return double(micros.size()) / seconds; }
  double percentile(double p) {
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, std::size_t(p * double(micros.size())))];
  }
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_forward: %s\n", what.c_str());
  std::exit(1);
}

// Times `count` calls of `request`, after a few untimed ones.
template <class Request>
Run measure(int count, Request&& request) {
  for (int i = 0; i < 50; ++i) request();
  Run run;
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto before = Clock::now();
    request();
    run.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return run;
}

void check(const tavlo::Result<tavlo::phone::HttpReply>& reply) {
  if (!reply) fail("request failed: " + reply.error().message);
  if (reply->status != 200) fail("unexpected status " + std::to_string(reply->status));
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;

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

  tavlo::testing::Daemon daemon(home.path());
  if (!daemon.wait_ready(tavlo::testing::kPhonePort)) {
    fail("the daemon did not start: " + daemon.process().err());
  }

  auto phone = HttpsClient::connect_tls(tavlo::testing::kPhonePort);
  if (!phone) fail("no TLS connection: " + phone.error().message);
  const HeaderList bearer = {{"Authorization", std::string("Bearer ") + kToken}};
  Run forwarded = measure(count, [&] { check((*phone)->request("GET", kPath, bearer)); });
  Run health = measure(count, [&] { check((*phone)->request("GET", "/health")); });

  // The app closes every connection after its reply, so each request opens one, as the daemon's
  // own requests to it do.
  const HeaderList with_code = {{std::string(tavlo::loopback::kAccessCodeHeader), code}};
  Run direct = measure(count, [&] {
    auto client = HttpsClient::connect_plain(tavlo::testing::kLocalApiPort);
    if (!client) fail("no connection to the app: " + client.error().message);
    check((*client)->request("GET", kPath, with_code));
  });

  // What opening each of those connections costs on its own.
  Run connects = measure(count, [&] {
    if (!HttpsClient::connect_plain(tavlo::testing::kLocalApiPort))
      fail("no connection to the app");
  });

  // The anchor: nginx answering a file that holds /health's body, on a kept-alive connection.
  auto health_reply = (*phone)->request("GET", "/health");
  check(health_reply);
  tavlo::testing::TempDir site;
  std::ofstream(site.path() + "/health") << health_reply->body;
  std::optional<Run> nginx_small;
  if (auto nginx = tavlo::bench::Nginx::start(site.path(), tavlo::bench::freePort())) {
    auto client = HttpsClient::connect_tls(nginx->port());
    if (!client) fail("no TLS connection to nginx: " + client.error().message);
    nginx_small = measure(count, [&] { check((*client)->request("GET", "/health")); });
  }

  std::printf("%d small GETs, one at a time\n", count);
  std::printf("%-28s %10s %10s %10s\n", "", "req/s", "p50 us", "p99 us");
  double forwarded_p50 = forwarded.percentile(0.5), direct_p50 = direct.percentile(0.5);
  std::printf("%-28s %10.0f %10.0f %10.0f\n", "phone -> daemon -> app", forwarded.per_second(),
              forwarded_p50, forwarded.percentile(0.99));
  std::printf("%-28s %10.0f %10.0f %10.0f\n", "straight to the app", direct.per_second(),
              direct_p50, direct.percentile(0.99));
  std::printf("%-28s %10.0f %10.0f %10.0f\n", "phone -> daemon /health", health.per_second(),
              health.percentile(0.5), health.percentile(0.99));
  std::printf("%-28s %10.0f %10.0f %10.0f\n", "connect to the app alone", connects.per_second(),
              connects.percentile(0.5), connects.percentile(0.99));
  if (nginx_small) {
    std::printf("%-28s %10.0f %10.0f %10.0f\n", "nginx small file (TLS)", nginx_small->per_second(),
                nginx_small->percentile(0.5), nginx_small->percentile(0.99));
  }
  std::printf("forwarded / direct: %.2fx the throughput, %.2fx the median latency (goal <= 2x)\n",
              forwarded.per_second() / direct.per_second(), forwarded_p50 / direct_p50);
  if (nginx_small) {
    std::printf("/health / nginx small file: %.2fx the median latency (goal <= 1.5x)\n",
                health.percentile(0.5) / nginx_small->percentile(0.5));
  }
  return 0;
}
