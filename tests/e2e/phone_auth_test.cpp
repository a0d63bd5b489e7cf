// The running daemon's authentication of phone requests, the guard of its loopback router, and
// the forwarding of unrouted phone requests to the app (a stand-in, or the real Tavlo program).
// Paired phones come from a server.json and saved elevation grants written before the start.

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using phone::HeaderList;
using phone::HttpReply;
using phone::HttpsClient;
using testing::Daemon;
using testing::FakeApp;
using testing::FakeReply;
using testing::Process;
using testing::TempDir;
using testing::wait_for_port;

// Bearer tokens of the three paired phones, their elevation grants, and the files grant they
// all hold (alive for "on" and "off", ended for "ended").
constexpr const char* kOn = "tOkEn-of-the-phone-whose-switch-is-unset_0000";
constexpr const char* kOff = "tOkEn-of-the-phone-whose-switch-is-off_11111";
constexpr const char* kEnded = "tOkEn-of-the-phone-whose-files-grant-ended_2";
constexpr const char* kOnElevation = "elevation-of-the-on-phone-0000";
constexpr const char* kOffElevation = "elevation-of-the-off-phone-111";
constexpr const char* kFilesGrant = "files-grant-of-the-three-phones";

constexpr const char* kNotPaired = R"({"error":"not paired"})";
constexpr const char* kElevationRequired = R"({"error":"elevation required"})";
constexpr const char* kTerminalFilesOff =
    R"({"error":"Terminal & Files are off for this device. Turn them on for it in the Tavlo menu on the Mac."})";
constexpr const char* kNotAnswering =
    R"({"error":"Tavlo on the Mac isn't answering. Open it from Applications."})";

// A home folder with three paired phones and two live elevation grants, the daemon running in
// it, and the access code that the daemon and the app share.
class PairedMac {
 public:
  PairedMac() {
    now_ = int64_t(unix_now());
    write_paired_phones(home_.path(),
                        {{"0000000000a1", kOn, std::nullopt, 0, kFilesGrant, now_ + 3600, "", ""},
                         {"0000000000b2", kOff, false, now_, kFilesGrant, now_ + 3600, "", ""},
                         {"0000000000c3", kEnded, true, now_, kFilesGrant, 1, "", ""}});
    write_elevation_grants(home_.path(), {{kOnElevation, "0000000000a1", now_ + 600, now_},
                                          {kOffElevation, "0000000000b2", now_ + 600, now_}});
    code_ = access_code_of(home_.path());
  }

  // Starts the daemon; false when it does not come up.
  bool start() {
    daemon_ = std::make_unique<Daemon>(home_.path());
    return daemon_->wait_ready(loopback::kDefaultPhonePort) && wait_for_port(loopback::kDaemonPort);
  }

  HttpReply phone(std::string_view method, std::string_view target, HeaderList headers = {}) {
    auto client = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!client) return {0, {}, "no connection: " + client.error().message};
    auto reply = (*client)->request(method, target, headers);
    if (!reply) return {0, {}, "no reply: " + reply.error().message};
    return *reply;
  }

  std::string stored_settings() const {
    return testing::readText(fs::path(home_.path()) /
                             "Library/Application Support/Tavlo/server.json");
  }

  const std::string& home() const { return home_.path(); }
  const std::string& code() const { return code_; }
  int64_t now() const { return now_; }
  Process& daemon() { return daemon_->process(); }
  // Ends the daemon (SIGKILL) and waits for it.
  void stop() { daemon_.reset(); }

 private:
  TempDir home_;
  int64_t now_ = 0;
  std::string code_;
  std::unique_ptr<Daemon> daemon_;
};

HeaderList bearer(const char* token, HeaderList more = {}) {
  more.emplace_back("Authorization", std::string("Bearer ") + token);
  return more;
}

struct Case {
  std::string method;
  std::string target;
  HeaderList headers;
  // 0: the request must pass authentication (and, on paths the daemon will never route itself,
  // reach the app); otherwise the daemon's refusal.
  unsigned refused_with = 0;
  std::string body = "";
};

// Paths that will never be routes of the daemon: they always go on to the app.
bool only_the_app_serves(const std::string& target) {
  for (const char* prefix :
       {"/api/nothing-here", "/api/apps/quit/", "/api/clipboard", "/api/%63lipboard"}) {
    if (target.starts_with(prefix)) return true;
  }
  return false;
}

TEST(PhoneAuth, EveryRuleHoldsAgainstTheRunningDaemon) {
  PairedMac mac;
  ASSERT_EQ(mac.code().size(), 32u);
  FakeApp app(mac.code());
  ASSERT_TRUE(mac.start()) << mac.daemon().out() << mac.daemon().err();

  auto elevated = [](const char* token, const char* elevation, HeaderList more = {}) {
    more.emplace_back("x-elevation", elevation);
    return bearer(token, more);
  };
  const HeaderList files = {{"x-files-grant", kFilesGrant}};
  std::vector<Case> cases = {
      // Bearer tokens; the open paths need none.
      {"GET", "/health", bearer("unknown"), 200,
       R"({"ok":true,"service":"tavlod","version":"1.0.0","api":1})"},
      {"GET", "/api/hello", bearer("unknown")},
      {"GET", "/api/hello/", {}, 401, kNotPaired},
      {"GET", "/api/nothing-here", {}, 401, kNotPaired},
      // The scheme is read without regard to case.
      {"GET", "/api/nothing-here", {{"authorization", std::string("bearer ") + kOn}}},
      {"GET", "/api/nothing-here", {{"authorization", "Bearer "}}, 401, kNotPaired},
      {"GET",
       "/api/nothing-here",
       {{"authorization", std::string("Bearer  ") + kOn}},
       401,
       kNotPaired},
      {"GET",
       "/api/nothing-here",
       {{"authorization", std::string("Bearer ") + kOn + "\xe9"}},
       401,
       kNotPaired},
      {"GET", "/api/nothing-here", bearer(kOn)},
      // Files grant: under /api/fs/ but not on the grant routes, only while it lasts.
      {"GET", "/api/fs/get?path=%2Ftmp%2Fa", bearer(kOn, files)},
      {"GET", "/api/fs/get", bearer(kOff, files), 403, kTerminalFilesOff},
      {"GET", "/api/fs/get", bearer(kEnded, files), 403, kElevationRequired},
      {"POST", "/api/fs/grant", bearer(kOn, files), 403, kElevationRequired},
      {"GET", "/api/files/get", bearer(kOn, files), 403, kElevationRequired},
      // The elevation table, HEAD counting as GET.
      {"POST", "/api/process", bearer(kOn), 403, kElevationRequired},
      {"POST", "/api/apps/quit", bearer(kOn), 403, kElevationRequired},
      {"POST", "/api/apps/quit/x", bearer(kOn)},
      {"GET", "/api/clipboard", bearer(kOn), 403, kElevationRequired},
      {"HEAD", "/api/clipboard", bearer(kOn), 403, kElevationRequired},
      {"POST", "/api/clipboard", bearer(kOn)},
      {"DELETE", "/api/devices/abc", bearer(kOn), 403, kElevationRequired},
      {"GET", "/api/clipboard", elevated(kOn, kOnElevation)},
      {"HEAD", "/api/clipboard", elevated(kOn, kOnElevation)},
      {"GET", "/api/clipboard", elevated(kOn, kOffElevation), 403, kElevationRequired},
      // The Terminal & Files switch, judged after elevation.
      {"GET", "/ws/terminal", elevated(kOn, kOnElevation)},
      {"GET", "/ws/terminal", bearer(kOff), 403, kElevationRequired},
      {"GET", "/ws/terminal", elevated(kOff, kOffElevation), 403, kTerminalFilesOff},
      // Escaped paths are judged as the app will read them.
      {"GET", "/api/%63lipboard", bearer(kOn), 403, kElevationRequired},
      {"HEAD", "/api/clip%62oard", bearer(kOn), 403, kElevationRequired},
      {"GET", "/ws/%74erminal", elevated(kOff, kOffElevation), 403, kTerminalFilesOff},
      {"POST", "/api/windows%2Fclose", bearer(kOn), 403, kElevationRequired},
      {"GET", "/api/f%73/get", bearer(kOff, files), 403, kTerminalFilesOff},
      {"GET", "/api/%63lipboard", elevated(kOn, kOnElevation)},
      {"GET", "/api/%2e%2e/api/clipboard", bearer(kOn), 400, R"({"error":"invalid path"})"},
      {"GET", "/api/../api/clipboard", bearer(kOn), 400, R"({"error":"invalid path"})"},
      {"GET", "//api/clipboard", bearer(kOn), 400, R"({"error":"invalid path"})"},
      {"GET", "/api/clipboard#x", bearer(kOn), 400, R"({"error":"invalid path"})"},
      {"GET", "/api/a%5Cb", bearer(kOn), 400, R"({"error":"invalid path"})"},
      // Methods are case-sensitive: one the daemon routes nowhere is refused before any rule.
      {"get", "/api/clipboard", bearer(kOn), 501, R"({"error":"unknown method"})"},
      {"get", "/api/nothing-here", {}, 501, R"({"error":"unknown method"})"},
      {"PATCH", "/api/nothing-here", bearer(kOn), 501, R"({"error":"unknown method"})"},
      {"PUT", "/health", {}, 405, ""},
      // The app's own routes for the daemon stay with the daemon.
      {"GET", "/internal/capabilities", bearer(kOn), 404, R"({"error":"not found"})"},
      {"GET", "/%69nternalx", bearer(kOn), 404, R"({"error":"not found"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    std::size_t before = app.requests().size();
    HttpReply reply = mac.phone(c.method, c.target, c.headers);
    if (c.refused_with) {
      EXPECT_EQ(reply.status, c.refused_with);
      if (c.method != "HEAD") {
        EXPECT_EQ(reply.body, c.body);
      }
      EXPECT_EQ(app.requests().size(), before) << "reached the app";
      continue;
    }
    EXPECT_TRUE(reply.status != 0 && reply.status != 401 && reply.status != 403)
        << reply.status << " " << reply.body;
    if (!only_the_app_serves(c.target)) continue;
    // The stand-in knows none of these routes: its own 404 comes back, as the app's would.
    EXPECT_EQ(reply.status, 404u) << reply.body;
    EXPECT_EQ(reply.header("x-served-by"), "Tavlo");
    auto requests = app.requests();
    ASSERT_EQ(requests.size(), before + 1) << "did not reach the app";
    EXPECT_EQ(requests.back().target, c.target);
    EXPECT_EQ(requests.back().method, c.method);
  }

  // A device seen long ago gets its last-seen time rewritten; one seen just now does not.
  std::smatch seen;
  std::string settings = mac.stored_settings();
  ASSERT_TRUE(std::regex_search(settings, seen,
                                std::regex(R"("id": "0000000000a1"[^}]*"lastSeen": (\d+))")))
      << settings;
  EXPECT_GE(std::stoll(seen[1]), mac.now());
  EXPECT_NE(settings.find("\"lastSeen\": " + std::to_string(mac.now())), std::string::npos);
}

TEST(PhoneAuth, UnroutedRequestsReachTheAppWithTheCodeAndItsReplyComesBack) {
  PairedMac mac;
  FakeApp app(mac.code());
  FakeReply listing;
  listing.status = 200;
  listing.headers = {{"X-Window-Count", "2"}, {"ETag", "\"l7\""}, {"Cache-Control", "max-age=9"}};
  listing.body = R"({"windows":[1,2]})";
  app.route("GET", "/api/windows/list", listing);
  FakeReply unchanged;
  unchanged.status = 304;
  unchanged.content_type = "";
  unchanged.headers = {{"ETag", "\"l7\""}};
  app.route("GET", "/api/windows/state", unchanged);
  ASSERT_TRUE(mac.start());

  HttpReply reply = mac.phone("GET", "/api/windows/list?x=1",
                              bearer(kOn, {{"if-none-match", "\"l6\""}, {"range", "bytes=0-3"}}));
  EXPECT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.body, R"({"windows":[1,2]})");
  EXPECT_EQ(reply.header("x-window-count"), "2");
  EXPECT_EQ(reply.header("etag"), "\"l7\"");
  EXPECT_EQ(reply.header("x-served-by"), "Tavlo");
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_FALSE(reply.header("cache-control"));

  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/windows/list?x=1");
  EXPECT_EQ(requests[0].header("x-access-code"), mac.code());
  EXPECT_EQ(requests[0].header("if-none-match"), "\"l6\"");
  EXPECT_FALSE(requests[0].header("authorization"));
  EXPECT_FALSE(requests[0].header("range"));

  HttpReply not_modified = mac.phone("GET", "/api/windows/state", bearer(kOn));
  EXPECT_EQ(not_modified.status, 304u);
  EXPECT_EQ(not_modified.header("etag"), "\"l7\"");
  EXPECT_EQ(not_modified.header("content-type"), "application/json");

  // A body over 1 MiB is refused rather than forwarded empty.
  auto client = HttpsClient::connect_tls(loopback::kDefaultPhonePort);
  ASSERT_TRUE(client);
  auto large = (*client)->request("POST", "/api/apps/launch", bearer(kOn),
                                  std::string(1024 * 1024 + 1, 'x'));
  ASSERT_TRUE(large) << large.error().message;
  EXPECT_EQ(large->status, 413u);
  EXPECT_EQ(large->body, R"({"error":"Failed to buffer the request body: length limit exceeded"})");
  EXPECT_EQ(app.requests().size(), 2u);
}

TEST(PhoneAuth, AnAppThatIsNotRunningGivesTheSentenceAndOneWarning) {
  PairedMac mac;
  ASSERT_TRUE(mac.start());
  HttpReply reply = mac.phone("GET", "/api/apps/running", bearer(kOn));
  EXPECT_EQ(reply.status, 502u);
  EXPECT_EQ(reply.body, kNotAnswering);
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  ASSERT_TRUE(mac.daemon().wait_for_out("proxy to the Mac failed: ", 5s));
  std::string out = mac.daemon().out();
  std::regex warning(
      R"(\n\S+Z  WARN proxy to the Mac failed: could not connect to the app: [^\n]+\n)");
  EXPECT_EQ(std::distance(std::sregex_iterator(out.begin(), out.end(), warning), {}), 1) << out;
}

// Sends one raw request to the loopback router and returns the status line and body.
std::string loopback(const std::string& head_lines) {
  auto received =
      testing::roundTrip(loopback::kDaemonPort, "GET /local/status HTTP/1.1\r\n" + head_lines +
                                                    "Connection: close\r\n\r\n");
  const std::string& bytes = received.bytes;
  auto body = bytes.find("\r\n\r\n");
  return bytes.substr(0, bytes.find("\r\n")) + " " +
         (body == std::string::npos ? "" : bytes.substr(body + 4));
}

TEST(LoopbackGuard, OnlyLocalHostsWithTheAccessCodeAndNoOriginGetIn) {
  PairedMac mac;
  ASSERT_TRUE(mac.start());
  const std::string code = "X-Access-Code: " + mac.code() + "\r\n";
  const std::string loopback_only = R"(HTTP/1.1 403 Forbidden {"error":"loopback only"})";
  const std::string forbidden = R"(HTTP/1.1 403 Forbidden {"error":"forbidden"})";

  for (const char* host :
       {"127.0.0.1:8779", "localhost", "localhost:8779", "[::1]:8779", "[::1]"}) {
    std::string answer = loopback(std::string("Host: ") + host + "\r\n" + code);
    EXPECT_NE(answer.find("HTTP/1.1 "), std::string::npos);
    EXPECT_EQ(answer.find("403"), std::string::npos) << host << ": " << answer;
  }
  for (const char* host : {"Localhost", "127.0.0.1:8779@evil.com", "10.0.0.5:8779", ""}) {
    EXPECT_EQ(loopback(std::string("Host: ") + host + "\r\n" + code), loopback_only) << host;
  }
  EXPECT_EQ(loopback(code), loopback_only) << "no Host at all";

  EXPECT_EQ(loopback("Host: 127.0.0.1:8779\r\n"), forbidden);
  EXPECT_EQ(loopback("Host: 127.0.0.1:8779\r\nX-Access-Code: wrong\r\n"), forbidden);
  EXPECT_EQ(loopback("Host: 127.0.0.1:8779\r\nX-Access-Code: \r\n"), forbidden);
  EXPECT_EQ(loopback("Host: 127.0.0.1:8779\r\nOrigin: http://localhost:8080\r\n" + code),
            forbidden);
  EXPECT_EQ(loopback("Host: 127.0.0.1:8779\r\n" + code + code), forbidden);
}

TEST(PhoneAuth, ForwardedRequestsAreAcceptedByTheRealApp) {
  PairedMac mac;
  ASSERT_TRUE(mac.start());
  // The real app, started from the build's bundle in the daemon's home, so both share the code.
  // The test runs the daemon: the app leaves it to the test.
  Process app(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {},
              {{"HOME", mac.home()}, {"QT_QPA_PLATFORM", "offscreen"}, {"TAVLO_LAUNCHD", "none"}});
  ASSERT_TRUE(wait_for_port(loopback::kLocalApiPort)) << app.err();

  // The app accepted the daemon's code: an unknown route, not a refusal.
  HttpReply reply = mac.phone("GET", "/api/no-such-route?x=1", bearer(kOn));
  EXPECT_EQ(reply.status, 404u) << reply.body;
  EXPECT_EQ(reply.body, R"({"error":"not found"})");
  EXPECT_EQ(reply.header("x-served-by"), "Tavlo");
  EXPECT_EQ(reply.header("content-type"), "application/json");

  // Quit as a user quits it, with its goodbye: a killed app is one the daemon opens again at
  // once, and that copy would outlive the test's home.
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  EXPECT_EQ(app.wait_exit(std::chrono::seconds(10)), 0);
  mac.stop();
  // Named by their command lines, when some are left.
  auto left = testing::processes_with_home(mac.home());
  std::string named;
  for (pid_t pid : left) {
    std::string command = testing::readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(command.begin(), command.end(), '\0', ' ');
    named += command + "\n";
  }
  EXPECT_EQ(left, std::vector<pid_t>{}) << named;
}

}  // namespace
}  // namespace tavlo::e2e
