// Tavlo as a person starts it: `make run` (scripts/run) on a machine with no display, in a clean
// home, where no systemd user manager answers. The app brings up the daemon and keeps it
// running; the daemon reopens the app when it is killed; Ctrl-C leaves nothing running.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/real_mac.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/video_decoder.h"
#include "tests/phone/ws_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/terminal_qr.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::Daemon;
using testing::EnvChanges;
using testing::eventually;
using testing::pin_in;
using testing::Process;
using testing::readText;
using testing::TempDir;
using testing::wait_for_port;

enum : uint8_t { kVideoConfig = 1, kVideoFrame = 2, kCaptureInfo = 3, kOpen = 10 };

// Whether `pid` is a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Every number that `pattern`'s first group matches in `text`, in order.
std::vector<pid_t> pids_in(const std::string& text, const std::string& pattern) {
  std::vector<pid_t> pids;
  std::regex expression(pattern);
  for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
    pids.push_back(std::stoi((*it)[1].str()));
  return pids;
}

// The app offscreen in `home`, with no outside tools but those in `tools` and the service
// manager `launchd`.
EnvChanges offscreen_app(const TempDir& home, const TempDir& tools, const std::string& launchd) {
  return {{"HOME", home.path()},
          {"QT_QPA_PLATFORM", "offscreen"},
          {"TAVLO_TOOLS_DIR", tools.path()},
          {"TAVLO_LAUNCHD", launchd}};
}

// What the app calls on the daemon's loopback router, with the access code.
phone::HttpReply loopback_request(const std::string& access_code, const std::string& method,
                                  const std::string& target) {
  auto loopback = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
  if (!loopback) return {};
  auto reply = (*loopback)->request(
      method, target, {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", access_code}}, "");
  return reply ? *reply : phone::HttpReply{};
}

// The daemon's loopback router as `pair` calls it.
struct Loopback {
  std::string access_code;
  phone::HttpReply local(const std::string& method, const std::string& target) {
    return loopback_request(access_code, method, target);
  }
};

// scripts/run in a process group of its own, as a terminal runs a foreground command, with HOME
// in a temporary folder and no DISPLAY.
class MakeRun {
 public:
  MakeRun() {
    EnvChanges env{{"HOME", home_.path()},
                   {"DISPLAY", std::nullopt},
                   {"QT_QPA_PLATFORM", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                   {"XDG_RUNTIME_DIR", std::nullopt},
                   {"PULSE_SERVER", std::nullopt},
                   // Wherever the test runs, the app's own supervisor is what is under test here.
                   {"TAVLO_LAUNCHD", "supervisor"},
                   {"TAVLO_TOOLS_DIR", tools_.path()}};
    access_code_ = access_code_of(home_.path());
    script_ = std::make_unique<Process>(
        "/usr/bin/setsid",
        std::vector<std::string>{TAVLO_SOURCE_DIR "/scripts/run", TAVLO_BUILD_DIR}, env);
  }

  Process& script() { return *script_; }
  const std::string& home() const { return home_.path(); }
  std::string app_log() const { return readText(home() + "/Library/Logs/Tavlo.log"); }
  std::string daemon_log() const { return readText(home() + "/Library/Logs/tavlod.log"); }
  // The daemons the app's supervisor started, oldest first.
  std::vector<pid_t> daemons() const {
    return pids_in(app_log(), "tavlod supervisor: started [^\n]* \\(pid ([0-9]+)\\)");
  }
  const std::string& pin() const { return pin_; }

  // Waits for the app, the daemon it started and the daemon's listeners.
  ::testing::AssertionResult ready() {
    if (!script_->wait_for_out("run: Tavlo pid ", 60s))
      return ::testing::AssertionFailure() << "the app did not start:\n"
                                           << script_->out() << script_->err();
    if (!eventually([&] { return !daemons().empty(); }, 30s))
      return ::testing::AssertionFailure() << "no daemon was started:\n" << app_log();
    if (!wait_for_port(loopback::kDefaultPhonePort, 30s) ||
        !wait_for_port(loopback::kDaemonPort, 30s))
      return ::testing::AssertionFailure() << "the daemon does not listen:\n" << daemon_log();
    pin_ = pin_in(daemon_log());
    return ::testing::AssertionSuccess();
  }

  std::unique_ptr<phone::HttpsClient> phone() {
    phone::HttpsClient::TlsOptions options;
    options.pin = pin_;
    auto client = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
    return client ? std::move(*client) : nullptr;
  }

  phone::HttpReply local(const std::string& method, const std::string& target) {
    return loopback_request(access_code_, method, target);
  }

 private:
  TempDir home_;
  TempDir tools_;
  std::string access_code_;
  std::string pin_;
  std::unique_ptr<Process> script_;
};

// Whether the paired phone's token opens the full hello.
bool token_valid(MakeRun& mac, const PairedPhone& paired) {
  auto phone = mac.phone();
  if (!phone) return false;
  auto hello = phone->request("GET", "/api/hello", paired.headers());
  return hello && hello->status == 200u &&
         json::parse(hello->body, nullptr, false).contains("endpoints");
}

TEST(MakeRun, BringsUpBothProgramsOnAPrivateScreenKeepsTheDaemonAndLeavesNothingAtCtrlC) {
  MakeRun mac;
  ASSERT_TRUE(mac.ready());
  pid_t group = mac.script().pid();
  std::string said = mac.script().out();
  auto xvfb = pids_in(said, "private Xvfb on DISPLAY=:[0-9]+ \\(1920x1080, pid ([0-9]+)\\)");
  ASSERT_EQ(xvfb.size(), 1u) << said;
  auto app = pids_in(said, "run: Tavlo pid ([0-9]+)");
  ASSERT_EQ(app.size(), 1u);

  // Each program logged its start; the app said once which service manager keeps the daemon.
  EXPECT_EQ(testing::countOf(mac.app_log(), "tavlod is kept running by the app's own supervisor"),
            1)
      << mac.app_log();
  EXPECT_NE(mac.app_log().find("local API listening on"), std::string::npos) << mac.app_log();
  EXPECT_NE(mac.daemon_log().find("listening on https://:8777"), std::string::npos)
      << mac.daemon_log();
  ASSERT_FALSE(mac.pin().empty());
  // What a desktop session would have given, brought up privately.
  EXPECT_NE(said.find("run: no session bus here, so Tavlo gets a private one (pid "),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("run: no sound server here, so Tavlo gets a private PulseAudio"),
            std::string::npos)
      << said;
  auto services = pids_in(said, "private [^\n]*\\(pid ([0-9]+)\\)");
  EXPECT_EQ(services.size(), 2u) << said;

  // Nobody sees the screen: the invite is printed, as a QR code a camera reads and as the link.
  ASSERT_TRUE(mac.script().wait_for_out("tavlo://pair?", 60s)) << mac.script().out();
  ASSERT_TRUE(eventually([&] {
    std::string out = mac.script().out();
    auto link = out.find("tavlo://pair?");
    return link != std::string::npos && out.find('\n', link) != std::string::npos;
  }));
  said = mac.script().out();
  auto link_at = said.find("tavlo://pair?");
  std::string link = said.substr(link_at, said.find('\n', link_at) - link_at);
  auto drawn = testing::terminalQrLines(said);
  ASSERT_FALSE(drawn.empty()) << said;
  TempDir pictures;
  EXPECT_EQ(testing::readTerminalQr(drawn, pictures.path() + "/invite.pgm"),
            std::vector<std::string>{link});

  // The phone pairs by invite and watches the Xvfb screen through the daemon.
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);
  ASSERT_FALSE(paired.elevation.empty());
  ASSERT_TRUE(wait_for_port(loopback::kStreamPort, 30s)) << mac.app_log();
  phone::WsClient::Options options;
  options.pin = mac.pin();
  options.headers = paired.headers();
  auto socket = phone::WsClient::connect(loopback::kDefaultPhonePort, "/ws/screen", options);
  ASSERT_TRUE(socket) << socket.error().message;
  auto video = phone::StreamClient::over(std::move(*socket));
  ASSERT_TRUE(video->sendJson(kOpen, json{{"fps", 30}, {"kbps", 4000}, {"maxSide", 1920}}));
  auto info = video->next(kCaptureInfo, std::chrono::seconds(30));
  ASSERT_TRUE(info) << mac.app_log();
  json announced = json::parse(info->payload, nullptr, false);
  EXPECT_EQ(announced.value("sourceWidth", 0.0), 1920.0);
  EXPECT_EQ(announced.value("sourceHeight", 0.0), 1080.0);
  auto config = video->next(kVideoConfig, std::chrono::seconds(30));
  ASSERT_TRUE(config);
  phone::VideoDecoder decoder;
  ASSERT_TRUE(decoder.config(config->payload));
  auto frame = video->next(kVideoFrame, std::chrono::seconds(30));
  ASSERT_TRUE(frame);
  auto picture = decoder.frame(frame->payload);
  ASSERT_TRUE(picture) << picture.error().message;
  ASSERT_TRUE(*picture);
  EXPECT_EQ((*picture)->width, announced.value("width", 0));
  EXPECT_EQ((*picture)->height, announced.value("height", 0));
  video.reset();

  // The screen has room right of its one display, where the phone's own display is made; the
  // display the phone watched stays as it was.
  auto display_list = [&] {
    auto reply = phone->request("GET", "/api/screen/displays", paired.headers());
    if (!reply || reply->status != 200u) return json();
    return json::parse(reply->body, nullptr, false)["displays"];
  };
  json before = display_list();
  ASSERT_EQ(before.size(), 1u) << before.dump();
  EXPECT_EQ(before[0]["w"], 1920);
  EXPECT_EQ(before[0]["h"], 1080);
  auto headers = paired.headers();
  headers.push_back({"content-type", "application/json"});
  auto made = phone->request("POST", "/api/screen/virtual", headers, R"({"w":1170,"h":2532})");
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->status, 200u) << made->body << mac.app_log();
  json after = display_list();
  ASSERT_EQ(after.size(), 2u) << after.dump();
  EXPECT_EQ(after[0]["id"], before[0]["id"]);
  EXPECT_EQ(after[0]["w"], 1920);
  EXPECT_EQ(after[1]["x"], 1920);
  EXPECT_EQ(after[1]["w"], 1170);
  EXPECT_EQ(after[1]["h"], 2532);

  // A killed daemon comes back, and the phone's token still opens it.
  pid_t first = mac.daemons().front();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(eventually([&] { return mac.daemons().size() == 2; }, 30s)) << mac.app_log();
  EXPECT_NE(mac.app_log().find("pid " + std::to_string(first) + " was ended by signal 9"),
            std::string::npos);
  EXPECT_TRUE(eventually([&] { return token_valid(mac, paired); }, 30s)) << mac.daemon_log();
  pid_t second = mac.daemons().back();

  // Ctrl-C, as the terminal sends it, to the whole foreground group.
  ASSERT_EQ(::kill(-group, SIGINT), 0);
  ASSERT_TRUE(mac.script().wait_exit(60s)) << mac.script().out();
  EXPECT_NE(mac.script().out().find("run: Tavlo ended (status 0)"), std::string::npos)
      << mac.script().out();
  errno = 0;
  EXPECT_EQ(::kill(-group, 0), -1) << "a process of the group is still running";
  EXPECT_EQ(errno, ESRCH);
  // The daemon and the Xvfb run in sessions of their own, so they are checked by their ids.
  EXPECT_FALSE(running(second)) << "the daemon is still running";
  EXPECT_FALSE(running(xvfb[0])) << "the Xvfb is still running";
  for (pid_t service : services) EXPECT_FALSE(running(service)) << service;
  EXPECT_FALSE(running(app[0]));
  EXPECT_NE(mac.app_log().find("tavlod supervisor: stopped pid " + std::to_string(second)),
            std::string::npos)
      << mac.app_log();
  // Nor anything else started in its home, a daemon started again after the stop included.
  EXPECT_EQ(testing::processes_with_home(mac.home()), std::vector<pid_t>{}) << mac.app_log();
}

// The app killed under `make run`: the run ends, and with it the daemon the app's supervisor
// started and whatever that daemon opened again meanwhile.
TEST(MakeRun, AKilledAppEndsTheRunWithNothingLeftRunning) {
  MakeRun mac;
  ASSERT_TRUE(mac.ready());
  pid_t daemon = mac.daemons().front();
  auto app = pids_in(mac.script().out(), "run: Tavlo pid ([0-9]+)");
  ASSERT_EQ(app.size(), 1u);
  ASSERT_EQ(::kill(app[0], SIGKILL), 0);
  ASSERT_TRUE(mac.script().wait_exit(60s)) << mac.script().out();
  EXPECT_NE(mac.script().out().find("run: Tavlo ended (status 137)"), std::string::npos)
      << mac.script().out();
  EXPECT_NE(mac.script().out().find("run: stopping the daemon Tavlo started (pid " +
                                    std::to_string(daemon) + ")"),
            std::string::npos)
      << mac.script().out();
  EXPECT_FALSE(running(daemon));
  EXPECT_TRUE(eventually([&] { return testing::processes_with_home(mac.home()).empty(); }, 10s))
      << mac.script().out() << mac.daemon_log();
}

// The daemon run from the bundle, and the bundle's app, which the daemon reopens when it dies.
TEST(AppReopen, AKilledAppIsReopenedThreeTimesInTenMinutesAndThenLeftClosed) {
  TempDir home;
  TempDir tools;
  // The test runs the daemon: the app leaves it to the test.
  EnvChanges env = offscreen_app(home, tools, "none");
  std::string code = access_code_of(home.path());
  Daemon daemon(home.path(), env);
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  Process first(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {}, env);

  auto app_pid = [&]() -> std::optional<int64_t> {
    auto loopback = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!loopback) return std::nullopt;
    auto reply = (*loopback)->request("GET", "/local/status",
                                      {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", code}});
    if (!reply) return std::nullopt;
    auto pid = json::parse(reply->body, nullptr, false).value("appPid", json());
    return pid.is_number_integer() ? std::optional<int64_t>(pid.get<int64_t>()) : std::nullopt;
  };

  std::vector<int64_t> killed;
  for (int ending = 1; ending <= 4; ++ending) {
    SCOPED_TRACE("ending " + std::to_string(ending));
    // The app (the first, then each reopened one) says hello.
    std::optional<int64_t> pid;
    ASSERT_TRUE(eventually(
        [&] {
          pid = app_pid();
          return pid && std::find(killed.begin(), killed.end(), *pid) == killed.end();
        },
        30s))
        << daemon.process().out();
    ASSERT_EQ(::kill(pid_t(*pid), SIGKILL), 0);
    // The first app is the test's child, which must reap it; the daemon reaps those it reopened.
    if (*pid == first.pid()) first.wait_exit();
    killed.push_back(*pid);
    std::string line = "Tavlo ended without quitting (pid " + std::to_string(*pid) + ")";
    if (ending <= 3) {
      ASSERT_TRUE(daemon.process().wait_for_out(line + "; reopening it", 20s))
          << daemon.process().out();
    } else {
      ASSERT_TRUE(
          daemon.process().wait_for_out(line + " again; not reopening it, it keeps stopping", 20s));
    }
  }
  EXPECT_EQ(daemon.process().out().find("couldn't reopen Tavlo"), std::string::npos);
  EXPECT_EQ(app_pid(), std::nullopt);
}

// A daemon already runs (started by hand, by an earlier app, by a service manager) when the app
// starts with its own supervisor: the app watches that daemon instead of starting copies of it,
// whose start-up would remove the running one's saves in flight; pairings meanwhile all succeed,
// and the app leaves the daemon it did not start running when it quits.
TEST(AppSupervisor, WatchesADaemonThatAlreadyRunsWhilePairingsSucceed) {
  TempDir home;
  TempDir tools;
  EnvChanges env = offscreen_app(home, tools, "supervisor");
  std::filesystem::create_directories(home.path() + "/Library/Logs");
  Loopback mac{access_code_of(home.path())};
  Daemon daemon(home.path(), env);
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  ASSERT_TRUE(wait_for_port(loopback::kDaemonPort));
  phone::HttpsClient::TlsOptions options;
  options.pin = pin_in(daemon.process().out());
  auto pair_one = [&] {
    auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
    if (!phone) return false;
    return !pair(mac, **phone).token.empty();
  };

  Process app(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {}, env);
  auto app_log = [&] { return readText(home.path() + "/Library/Logs/Tavlo.log"); };
  const std::string found = "tavlod already runs (pid " + std::to_string(daemon.process().pid()) +
                            "), started by something else";
  int paired = 0;
  for (; paired < 15; ++paired) ASSERT_TRUE(pair_one()) << "pairing " << paired;
  ASSERT_TRUE(eventually([&] { return testing::countOf(app_log(), found) == 1; }, 30s))
      << app_log();
  for (; paired < 30; ++paired) ASSERT_TRUE(pair_one()) << "pairing " << paired;

  EXPECT_EQ(app_log().find("tavlod supervisor: started"), std::string::npos) << app_log();
  EXPECT_EQ(testing::countOf(app_log(), found), 1) << app_log();
  EXPECT_TRUE(running(daemon.process().pid()));
  ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
  ASSERT_TRUE(app.wait_exit(10s));
  EXPECT_TRUE(running(daemon.process().pid()));
  EXPECT_EQ(loopback_request(mac.access_code, "GET", "/local/status").status, 200u);
}

}  // namespace
}  // namespace tavlo::e2e
