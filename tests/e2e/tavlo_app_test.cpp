// The real Tavlo program at start and quit: its presence with the daemon (a stand-in on the
// daemon's loopback port here), its LaunchAgent and login item, and the single running copy.

#include <signal.h>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/app_bundle.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::countOf;
using testing::eventually;

// Each test gives the program a temporary home and watches it from outside: the requests it sends,
// the text of its log, the files it writes and its exit status. All but the last launch it from a
// bundle built around the shell text below, which plays the daemon. A launch returns while the
// program is still starting, so a test polls for a log line, file or request before it checks
// anything that depends on it. A SIGTERM or a second launch then drives the next step.
constexpr const char* kCode = "e2e-c0de";
// Prints the code only when the first argument is access-code; for other arguments the test fails
// and nothing is printed. The code is spelled out again here and has to match kCode, or the header
// checks below fail.
constexpr const char* kDaemon = R"([ "$1" = access-code ] && echo e2e-c0de)";

testing::FakeReply answer(std::string body) {
  testing::FakeReply reply;
  reply.body = std::move(body);
  return reply;
}

// Copies the requests whose path equals the given one exactly, in the order the daemon's record
// holds them. The result is empty when there is none, so wait for a request before indexing into
// it.
std::vector<testing::FakeRequest> requestsTo(const testing::FakeApp& daemon,
                                             const std::string& path) {
  std::vector<testing::FakeRequest> out;
  for (auto& request : daemon.requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

TEST(TavloApp, SaysHelloWhileUnknownAndGoodbyeWhenItQuits) {
  testing::TempHome home;
  // The daemon's stand-in names no app process, so every pass says hello.
  testing::FakeApp daemon(kCode, loopback::kDaemonPort);
  // The routes are set before the launch, so the program's first pass already finds its answers.
  daemon.route("GET", "/local/status", answer(R"({"version":"9.9","devices":[]})"));
  daemon.route("POST", "/local/app/hello", answer("{}"));
  daemon.route("POST", "/local/app/goodbye", answer("{}"));
  testing::AppBundle bundle(home.path(), kDaemon);
  testing::Process& app = bundle.launch();

  ASSERT_TRUE(eventually([&] { return !requestsTo(daemon, "/local/app/hello").empty(); }));
  auto hello = requestsTo(daemon, "/local/app/hello")[0];
  EXPECT_EQ(json::parse(hello.body), json({{"pid", app.pid()}, {"paused", false}}));
  EXPECT_EQ(hello.header("X-Access-Code"), kCode);
  // Only the hello was waited for, so this index relies on the program asking for the status
  // before it says hello.
  EXPECT_EQ(requestsTo(daemon, "/local/status")[0].header("X-Access-Code"), kCode);
  // No goodbye may come before the signal; the single one counted below therefore belongs to the
  // quit.
  EXPECT_TRUE(requestsTo(daemon, "/local/app/goodbye").empty());

  ::kill(app.pid(), SIGTERM);
  // Status 0 shows that SIGTERM leads to an orderly quit. Waiting for the exit also means the
  // goodbye needs no polling: it must have arrived by then.
  EXPECT_EQ(app.wait_exit(10s), 0);
  auto goodbye = requestsTo(daemon, "/local/app/goodbye");
  ASSERT_EQ(goodbye.size(), 1u);
  EXPECT_EQ(json::parse(goodbye[0].body), json({{"pid", app.pid()}}));
}

TEST(TavloApp, InstallsItsAgentAndOpensAtLoginOnTheFirstLaunch) {
  testing::TempHome home;
  testing::AppBundle bundle(home.path(), kDaemon);
  bundle.launch();

  std::string agent = home.path() + "/Library/LaunchAgents/com.velmora.tavlo.agent.plist";
  std::string login = home.path() + "/.config/autostart/com.velmora.tavlo.mac.desktop";
  // The failed load is the expected outcome here, as no service manager is there to take the
  // agent. The login item is awaited together with it, so neither order of the two steps matters.
  // A message logged twice would fail the exact count.
  ASSERT_TRUE(eventually([&] {
    return countOf(home.logText(),
                   "  couldn't load the tavlod LaunchAgent: no service manager keeps " +
                       bundle.daemonPath() + " running\n") == 1 &&
           std::filesystem::exists(login);
  }));
  EXPECT_EQ(countOf(home.logText(), "  tavlod LaunchAgent now runs " + bundle.daemonPath() + "\n"),
            1);
  // The agent's file stays in place even though loading it failed.
  EXPECT_TRUE(std::filesystem::exists(agent));
}

TEST(TavloApp, ASecondCopyStartsNothingAndQuits) {
  testing::TempHome home;
  testing::AppBundle bundle(home.path(), kDaemon);
  testing::Process& first = bundle.launch();
  // Both lines must be there before the second launch: the first copy is then surely the running
  // one, and the counts below start from a finished startup.
  ASSERT_TRUE(eventually([&] {
    std::string log = home.logText();
    return countOf(log, "  local API listening on") == 1 &&
           countOf(log, "couldn't load the tavlod LaunchAgent") == 1;
  }));

  EXPECT_EQ(bundle.launch().wait_exit(10s), 0);

  std::string log = home.logText();
  EXPECT_EQ(countOf(log, "  another Tavlo is running (" + bundle.path() + "); this copy quits\n"),
            1);
  // Both copies log to the same home, so a second copy that got as far as listening would raise
  // this count to 2.
  EXPECT_EQ(countOf(log, "  local API listening on"), 1);
  EXPECT_EQ(countOf(log, "LaunchAgent now runs"), 1);
  // A zero wait only polls: no exit status means the first copy is still running.
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

TEST(TavloApp, UrlCommandsReachTheRunningCopyFromItsArgumentsAndFromASecondCopy) {
  testing::TempHome home;
  testing::AppBundle bundle(home.path(), kDaemon);
  testing::Process& first = bundle.launch({"tavlo://setup?pane=about"});
  ASSERT_TRUE(eventually([&] {
    return countOf(home.logText(), "  settings: showing the about pane\n") == 1;
  })) << home.logText();

  auto started = std::chrono::steady_clock::now();
  // One launch carries two links, and the checks below expect both to take effect in the first
  // copy.
  testing::Process& second = bundle.launch({"tavlo://settings?pane=monitors", "tavlo://pause"});
  EXPECT_EQ(second.wait_exit(10s), 0);
  // The lifetime is only printed for information; the limit that counts is the 10 seconds above.
  auto lived = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::cout << "the second copy lived " << lived.count() << " ms\n";
  ASSERT_TRUE(eventually([&] {
    return countOf(home.logText(), "  settings: showing the monitors pane\n") == 1;
  })) << home.logText();
  // Read once, without polling, so the pane has to be saved before its log line is written. The
  // pause is a separate command and may land later, which is why it is polled for below.
  auto preferences = testing::readText(std::filesystem::path(home.path()) /
                                       "Library/Preferences/com.velmora.tavlo.mac.plist");
  EXPECT_NE(preferences.find("<key>settingsPane</key>\n\t<string>monitors</string>"),
            std::string::npos)
      << preferences;
  ASSERT_TRUE(eventually([&] {
    return testing::readText(std::filesystem::path(home.path()) /
                             "Library/Preferences/com.velmora.tavlo.mac.plist")
               .find("<key>paused</key>\n\t<true/>") != std::string::npos;
  }));

  // Opening the app again with nothing to do shows the settings.
  EXPECT_EQ(bundle.launch().wait_exit(10s), 0);
  // The count goes from 1 to 2 because a launch without links shows the pane used last, monitors,
  // and not the about pane of the first launch.
  ASSERT_TRUE(eventually(
      [&] { return countOf(home.logText(), "  settings: showing the monitors pane\n") == 2; }));
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

// A copy started from a terminal without a display: it hands its link to the copy that runs, and
// says plainly that none runs, with no abort and no core file, when none does.
TEST(TavloApp, ACopyWithoutADisplayForwardsItsLinkOrSaysThatNoneRuns) {
  testing::TempHome home;
  testing::AppBundle bundle(home.path(), kDaemon);
  // An empty optional removes the variable. QT_QPA_PLATFORM has to go too, since Qt's offscreen
  // platform would start without any display.
  const testing::EnvChanges headless{{"QT_QPA_PLATFORM", std::nullopt},
                                     {"DISPLAY", std::nullopt},
                                     {"WAYLAND_DISPLAY", std::nullopt}};
  // This runs before any other copy exists, so the link has no taker and the exit status is 1. The
  // same kind of launch further down finds a running copy and exits with 0.
  testing::Process& alone = bundle.launch({"tavlo://pair"}, headless);
  EXPECT_EQ(alone.wait_exit(10s), 1);
  EXPECT_NE(alone.err().find("no Tavlo is running to take tavlo://pair, and this one has no "
                             "display to start on (DISPLAY is not set)"),
            std::string::npos)
      << alone.err();

  testing::Process& first = bundle.launch({"tavlo://setup?pane=about"});
  ASSERT_TRUE(eventually([&] {
    return countOf(home.logText(), "  settings: showing the about pane\n") == 1;
  })) << home.logText();
  testing::Process& second = bundle.launch({"tavlo://settings?pane=monitors"}, headless);
  EXPECT_EQ(second.wait_exit(10s), 0) << second.err();
  EXPECT_TRUE(eventually([&] {
    return countOf(home.logText(), "  settings: showing the monitors pane\n") == 1;
  })) << home.logText();
  EXPECT_EQ(first.wait_exit(0ms), std::nullopt);
}

// The app and the daemon of the build's bundle, sharing one home folder and so one access code.
TEST(TavloApp, TheDaemonWatchesTheAppUntilItsGoodbye) {
  testing::TempHome home;
  testing::Daemon daemon(home.path());
  ASSERT_TRUE(testing::wait_for_port(loopback::kDaemonPort));
  std::string code = e2e::access_code_of(home.path());
  // Gives the pid the daemon reports as appPid, or null when the connection or the request fails
  // or the reply has no such field.
  auto watched = [&]() -> json {
    auto client = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!client) return nullptr;
    auto reply = (*client)->request("GET", "/local/status", {{"x-access-code", code}});
    return reply ? json::parse(reply->body, nullptr, false).value("appPid", json()) : json();
  };
  EXPECT_EQ(watched(), nullptr);

  // The test runs the daemon: the app leaves it to the test.
  testing::Process app(
      std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {},
      {{"HOME", home.path()}, {"QT_QPA_PLATFORM", "offscreen"}, {"TAVLO_LAUNCHD", "none"}});
  ASSERT_TRUE(eventually([&] { return watched() == json(app.pid()); }));

  ::kill(app.pid(), SIGTERM);
  EXPECT_EQ(app.wait_exit(10s), 0);
  // Checked once, without polling: the goodbye must have taken effect by the time the app has
  // exited.
  EXPECT_EQ(watched(), nullptr);
  EXPECT_EQ(daemon.process().out().find("Tavlo ended without quitting"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
