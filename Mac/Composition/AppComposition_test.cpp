// The away mode and the displays' services as the app composes them (AppRoutes, the system
// services), against a desktop of three monitors on connectors "DP-1", "HDMI-1" and "DP-2" that
// say who they are through their EDIDs: the display list marks the display the away mode parked
// and labels the displays the monitor controller paired, a picture taken while no phone watches
// puts off the displays' return to sleep, and an arrangement changed while away is put back.

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/AppRoutes.h"
#include "Mac/Away/AwayMode.h"
#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Displays/RemoteWake.h"
#include "Mac/Model/AppServices.h"
#include "Mac/Monitors/MonitorSettings.h"
#include "Mac/Monitors/Monitors.h"
#include "common/loopback.h"
#include "platform/displays/display_power.h"
#include "platform/displays/testing/edid_fixture.h"
#include "platform/windows/testing/test_desktop.h"
#include "platform/windows/windows.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::displays::testing::make_edid;
using platform::displays::testing::MonitorEdids;
using platform::windows::testing::MonitorSpec;
using platform::windows::testing::TestDesktop;
using testing::spinUntil;

constexpr const char* kCode = "access-code-for-the-composed-routes";

// Another screen, the game screen and the takeover screen, left to right, named as a real X
// server names them: after their connectors.
const std::vector<MonitorSpec> kHome = {{"DP-1", {0, 0, 1920, 1080}, true},
                                        {"HDMI-1", {1920, 0, 1920, 1080}, false},
                                        {"DP-2", {3840, 0, 1920, 1080}, false}};

struct Reply {
  int status = 0;
  std::string body;
};

class AppCompositionX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication();
    std::filesystem::create_directories(home_.path() + "/Library/Application Support/Cobaltrig");
    auto desktop = TestDesktop::start(kHome, 0, home_.path());
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::move(desktop.value());
    edids_ = std::make_unique<MonitorEdids>(
        std::map<std::string, std::string>{{"DP-1", make_edid("Studio", "S0001")},
                                           {"HDMI-1", make_edid("DELL U2720Q", "CN0D1")},
                                           {"DP-2", make_edid("BenQ PD2700", "ET7B2")}});
    MonitorSettings settings;
    auto monitor = [](std::string id, std::string match, std::string name, std::string role) {
      MonitorConfig config;
      config.id = std::move(id);
      config.match = std::move(match);
      config.name = std::move(name);
      config.role = std::move(role);
      return config;
    };
    settings.monitors.push_back(monitor("dell", "dell u2720q", "Dell", "Game"));
    settings.monitors.push_back(monitor("benq", "BenQ", "BenQ", ""));
    settings.gameMode = GameModeConfig{"dell", 17, "Console", std::string("benq"), false};
    settings.save();

    LocalAPI::Options options;
    options.accessCode = [] { return std::string(kCode); };
    api_ = std::make_unique<LocalAPI>(options);
    AppRoutes::registerRoutes(*api_);
    api_->start();
    ASSERT_TRUE(tavlo::testing::wait_for_port(loopback::kLocalApiPort));
  }

  // A GET answered while the GUI thread goes on serving the routes' work there.
  Reply get(const std::string& target) {
    auto answer = std::async(std::launch::async, [target] {
      std::string request = "GET " + target +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kCode +
                            "\r\nContent-Length: 0\r\n\r\n";
      return tavlo::testing::roundTrip(loopback::kLocalApiPort, request).bytes;
    });
    EXPECT_TRUE(spinUntil(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    std::string bytes = answer.get();
    Reply reply;
    auto end = bytes.find("\r\n\r\n");
    if (bytes.size() < 12 || end == std::string::npos) return reply;
    reply.status = std::stoi(bytes.substr(9, 3));
    reply.body = bytes.substr(end + 4);
    return reply;
  }

  static std::optional<platform::windows::Screen> screenOn(const std::string& connector) {
    for (const auto& screen : platform::windows::Desktop::open()->screens()) {
      if (screen.name == connector) return screen;
    }
    return std::nullopt;
  }
  static uint32_t displayOf(const std::string& connector) {
    auto screen = screenOn(connector);
    return screen ? screen->id : 0;
  }
  // Where the takeover monitor's display begins: 3840 at home, 1920 away.
  static double takeoverLeft() {
    auto screen = screenOn("DP-2");
    return screen ? screen->frame.x : -1;
  }

  tavlo::testing::TempHome home_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<MonitorEdids> edids_;
  std::unique_ptr<LocalAPI> api_;
};

TEST_F(AppCompositionX11, TheDisplayListMarksTheParkedDisplayAndLabelsTheMonitorsByTheirEdids) {
  auto& monitors = Monitors::shared();
  monitors.rebuild();
  auto& away = AwayMode::shared();
  away.configure(monitors.settings);
  std::optional<bool> changed;
  away.onChange([&](bool now) { changed = now; });
  away.set(true);
  // The game and takeover monitors are found by the names in their EDIDs.
  ASSERT_TRUE(spinUntil([&] { return changed.has_value(); }));
  ASSERT_EQ(changed, true);

  uint32_t game = displayOf("HDMI-1");
  uint32_t takeover = displayOf("DP-2");
  uint32_t other = displayOf("DP-1");
  auto reply = get("/api/screen/displays");
  ASSERT_EQ(reply.status, 200);
  json list = json::parse(reply.body);
  std::map<uint32_t, json> listed;
  for (const auto& display : list["displays"]) listed[display["id"].get<uint32_t>()] = display;
  ASSERT_EQ(listed.size(), 3u) << reply.body;
  EXPECT_EQ(listed[game]["parked"], true);
  EXPECT_EQ(listed[takeover]["parked"], false);
  EXPECT_EQ(listed[other]["parked"], false);
  EXPECT_EQ(listed[game]["label"], "Game");
  EXPECT_EQ(listed[takeover]["label"], "BenQ");
  EXPECT_TRUE(listed[other]["label"].is_null());

  // Home again: nothing is parked.
  away.set(false);
  ASSERT_TRUE(spinUntil([&] { return changed == false; }));
  list = json::parse(get("/api/screen/displays").body);
  ASSERT_EQ(list["displays"].size(), 3u);
  for (const auto& display : list["displays"]) EXPECT_EQ(display["parked"], false);
}

TEST_F(AppCompositionX11, APictureWhileNoPhoneWatchesPutsOffTheDisplaysReturnToSleep) {
  auto& wake = RemoteWake::shared();
  platform::displays::DisplayPower::shared().sleep_now();
  bool started = false;
  wake.starting(1, [&] { started = true; });
  ASSERT_TRUE(spinUntil([&] { return started; }));
  ASSERT_TRUE(wake.wokeForRemote());
  wake.ended(1);
  auto first = wake.sleepsAt();
  ASSERT_TRUE(first);

  EXPECT_EQ(get("/api/screen/frame").status, 200);
  auto second = wake.sleepsAt();
  ASSERT_TRUE(second);
  EXPECT_GT(*second, *first);
}

TEST_F(AppCompositionX11, AnArrangementChangedWhileAwayIsPutBack) {
  auto services = AppServices::system();
  services->startMonitors();
  auto& away = AwayMode::shared();
  std::optional<bool> changed;
  away.onChange([&](bool now) { changed = now; });
  away.set(true);
  ASSERT_TRUE(spinUntil([&] { return changed.has_value(); }));
  ASSERT_EQ(changed, true);
  ASSERT_EQ(takeoverLeft(), 1920);

  // Something else puts the screens back where they were at home: the display server tells, and
  // the away arrangement comes back.
  desktop_->setMonitors(kHome);
  ASSERT_EQ(takeoverLeft(), 3840);
  EXPECT_TRUE(spinUntil([&] {
    return tavlo::testing::countOf(home_.logText(),
                                   "away: arrangement changed while away; reapplying") == 1;
  }));
  EXPECT_TRUE(spinUntil([&] { return takeoverLeft() == 1920; }));
}

}  // namespace
}  // namespace tavlo
