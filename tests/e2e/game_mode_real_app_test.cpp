// Game mode on the real Mac: the real app on a desktop of three monitors (RandR monitors of an
// Xvfb of the test's own, with openbox), whose game monitor answers through the display app's
// command line (a stand-in that remembers the input it was set to), and the real daemon beside it.
// Switching the game monitor to the console over the app's local API parks its display beside the
// takeover monitor and moves its windows there, the daemon's "now" list starts the gaming time,
// and the user's pointer is fenced off the parked display; switching back undoes all of it. Home
// Assistant's Game Mode switch does the same through the app's connection to a fake server.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "platform/keychain/keychain.h"
#include "platform/windows/testing/test_desktop.h"
#include "platform/windows/windows.h"
#include "tests/e2e/real_mac.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using platform::windows::Desktop;
using platform::windows::testing::MonitorSpec;
using platform::windows::testing::TestDesktop;
using testing::EnvChanges;

// Three screens 1920 points wide with their tops at 0: another, the game screen and the takeover
// screen, left to right.
const std::vector<MonitorSpec> kHome = {{"Studio", {0, 0, 1920, 1080}, true},
                                        {"DELL U2720Q", {1920, 0, 1920, 1080}, false},
                                        {"BenQ PD2700", {3840, 0, 1920, 1080}, false}};

constexpr int kMacInput = 15;
constexpr int kConsoleInput = 17;

// The game monitor shows the Mac on DisplayPort (15) and the console on HDMI (17); the takeover
// monitor takes the Mac's windows, and the pointer is fenced.
constexpr const char* kMonitors = R"({
  "monitors": [
    {"id": "dell", "match": "DELL", "name": "DELL U2720Q", "role": "Game", "macInput": 15,
     "inputs": [{"code": 15, "label": "Mac", "connector": "DisplayPort 1"},
                {"code": 17, "label": "Console", "connector": "HDMI 1"}],
     "brightness": false, "volume": false, "power": "none", "enabled": true},
    {"id": "benq", "match": "BenQ", "name": "BenQ PD2700", "role": "Main", "macInput": 15,
     "inputs": [{"code": 15, "label": "Mac", "connector": "DisplayPort 1"}],
     "brightness": false, "volume": false, "power": "none", "enabled": true}
  ],
  "gameMode": {"monitorId": "dell", "consoleInput": 17, "consoleName": "Console",
               "takeoverId": "benq", "fenceMouse": true}
})";

// The display app's command line for the monitors: an input set is remembered (one file per
// monitor, named by its -nameLike argument) and read back; a monitor never set shows the Mac.
constexpr const char* kDisplayTool = R"(#!/bin/sh
dir=$(dirname "$0")
verb=$1; shift
name=; value=
for a in "$@"; do
  case "$a" in
    -nameLike=*) name=${a#-nameLike=} ;;
    -value=*) value=${a#-value=} ;;
  esac
done
case "$verb" in
  set) echo "$value" > "$dir/input-$name" ;;
  get) case "$*" in *inputSelect*) cat "$dir/input-$name" 2>/dev/null || echo 15 ;; *) exit 1 ;; esac ;;
  *) exit 1 ;;
esac
)";

class GameModeOnRealMac : public ::testing::Test {
 protected:
  void SetUp() override {
    auto desktop = TestDesktop::start(kHome, 0, desktopHome_.path());
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::move(desktop.value());
    testing::writeText(tools_.path() + "/BetterDisplay", kDisplayTool);
    std::filesystem::permissions(tools_.path() + "/BetterDisplay",
                                 std::filesystem::perms::owner_all);
  }

  // Both programs, with the monitor settings and whatever `prepare` adds to the home folder.
  void startMac(const std::function<void(const std::string&)>& prepare = {}) {
    mac_ =
        std::make_unique<RealMac>(EnvChanges{{"DISPLAY", std::string(std::getenv("DISPLAY"))},
                                             {"TAVLO_TOOLS_DIR", tools_.path()}},
                                  [&](const std::string& home) {
                                    auto support = home + "/Library/Application Support";
                                    std::filesystem::create_directories(support + "/Tavlo");
                                    std::filesystem::create_directories(support + "/Cobaltrig");
                                    testing::writeText(support + "/Tavlo/monitors.json", kMonitors);
                                    if (prepare) prepare(home);
                                  });
    ASSERT_TRUE(mac_->ready());
  }

  // A request to the app's local API, with the access code as the daemon sends it.
  json app(const std::string& method, const std::string& path, const std::string& body = "") {
    auto client = phone::HttpsClient::connect_plain(loopback::kLocalApiPort);
    if (!client) return json();
    auto reply =
        (*client)->request(method, path,
                           {{"Host", "127.0.0.1:" + std::to_string(loopback::kLocalApiPort)},
                            {"X-Access-Code", mac_->access_code()},
                            {"content-type", "application/json"}},
                           body);
    if (!reply || reply->status != 200u) return json();
    return json::parse(reply->body, nullptr, false);
  }

  static std::map<std::string, platform::windows::Screen> screens() {
    std::map<std::string, platform::windows::Screen> byName;
    for (const auto& screen : Desktop::open()->screens()) byName[screen.name] = screen;
    return byName;
  }
  static bool within(const std::optional<Rect>& frame, const Rect& screen) {
    return frame && frame->minX() >= screen.minX() && frame->maxX() <= screen.maxX() &&
           frame->minY() >= screen.minY() && frame->maxY() <= screen.maxY();
  }
  bool flagged() const {
    return std::filesystem::exists(mac_->home() +
                                   "/Library/Application Support/Cobaltrig/dell-away");
  }
  static json gameMonitor(const json& state) {
    for (const auto& monitor : state.value("monitors", json::array())) {
      if (monitor.contains("game")) return monitor;
    }
    return json();
  }

  testing::TempDir desktopHome_;
  testing::TempDir tools_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<RealMac> mac_;
};

TEST_F(GameModeOnRealMac, TheConsoleOnTheGameMonitorSendsTheMacAwayAndTheMacInputBringsItBack) {
  ASSERT_NO_FATAL_FAILURE(startMac());
  uint32_t onGame = desktop_->openWindow("On the game screen", {2000, 100, 400, 300});
  uint32_t onOther = desktop_->openWindow("On the other screen", {100, 100, 400, 300});
  auto before = *Desktop::open()->frame(onGame);
  auto otherBefore = *Desktop::open()->frame(onOther);

  // The app has read the game monitor: the Mac's input, and the display paired by name.
  ASSERT_TRUE(testing::eventually(
      [&] { return gameMonitor(app("GET", "/api/state")).value("current", 0) == kMacInput; }));
  json state = app("GET", "/api/state");
  EXPECT_EQ(gameMonitor(state)["frame"], json::parse("[1920, 0, 1920, 1080]")) << state;
  EXPECT_FALSE(flagged());

  json switched =
      app("POST", "/api/switch", json{{"monitor", "dell"}, {"input", kConsoleInput}}.dump());
  ASSERT_TRUE(switched.is_object());
  EXPECT_EQ(gameMonitor(switched)["pending"], true) << switched;
  EXPECT_EQ(gameMonitor(switched)["current"], kConsoleInput);

  // Away: the takeover screen is the main one, the game screen is parked against its right edge,
  // the other screen sits left of it, and the game screen's window is on the takeover screen.
  ASSERT_TRUE(testing::eventually([&] { return flagged(); }, std::chrono::seconds(20)));
  auto away = screens();
  EXPECT_EQ(away["Studio"].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(away["BenQ PD2700"].frame, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(away["DELL U2720Q"].frame, (Rect{3840, 0, 1920, 1080}));
  EXPECT_TRUE(away["BenQ PD2700"].primary);
  EXPECT_TRUE(testing::eventually(
      [&] { return within(Desktop::open()->frame(onGame), away["BenQ PD2700"].frame); }));

  // The daemon's "now" list, which polls the app's monitor state, starts the gaming time.
  auto phone = mac_->phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair(*mac_, *phone);
  auto now = [&] {
    auto reply = phone->request("GET", "/api/now", paired.headers());
    return reply && reply->status == 200u ? json::parse(reply->body, nullptr, false) : json();
  };
  ASSERT_TRUE(
      testing::eventually([&] { return now()["gaming"].is_object(); }, std::chrono::seconds(40)));
  EXPECT_TRUE(now()["gaming"]["since"].is_number());

  // The user's pointer is kept off the parked display.
  // (xdotool's relative moves are device motion, as a mouse makes; its absolute ones are warps.)
  auto run = testing::run("/usr/bin/xdotool",
                          {"mousemove", "3000", "600", "mousemove_relative", "1500", "0"}, {});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(testing::eventually([&] {
    auto pointer = testing::run("/usr/bin/xdotool", {"getmouselocation", "--shell"}, {});
    return pointer.out.find("X=3839\n") != std::string::npos &&
           pointer.out.find("Y=600\n") != std::string::npos;
  }));

  // The Mac's input again: home, and the window back where it was.
  switched = app("POST", "/api/switch", json{{"monitor", "dell"}, {"input", kMacInput}}.dump());
  EXPECT_EQ(gameMonitor(switched)["current"], kMacInput) << switched;
  ASSERT_TRUE(testing::eventually([&] { return !flagged(); }, std::chrono::seconds(20)));
  auto home = screens();
  EXPECT_EQ(home["Studio"].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(home["DELL U2720Q"].frame, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(home["BenQ PD2700"].frame, (Rect{3840, 0, 1920, 1080}));
  EXPECT_TRUE(testing::eventually([&] { return Desktop::open()->frame(onGame) == before; }));
  EXPECT_EQ(Desktop::open()->frame(onOther), otherBefore);
  ASSERT_TRUE(
      testing::eventually([&] { return now()["gaming"].is_null(); }, std::chrono::seconds(20)));

  // Home, the pointer goes where the parked display was.
  run = testing::run("/usr/bin/xdotool",
                     {"mousemove", "3000", "600", "mousemove_relative", "1500", "0"}, {});
  EXPECT_TRUE(testing::eventually([&] {
    auto pointer = testing::run("/usr/bin/xdotool", {"getmouselocation", "--shell"}, {});
    return pointer.out.find("X=4500\n") != std::string::npos;
  }));
  std::string log = testing::readText(mac_->home() + "/Library/Logs/Tavlo.log");
  EXPECT_NE(log.find("away: 1 windows move to the takeover monitor"), std::string::npos) << log;
  EXPECT_NE(log.find("back: done, "), std::string::npos) << log;
}

TEST_F(GameModeOnRealMac, HomeAssistantsGameModeSwitchSendsTheMacAwayAndBackWithoutAnEcho) {
  constexpr const char* kToken = "long-lived-token";
  constexpr const char* kGameMode = "input_boolean.game_mode";
  testing::FakeHomeAssistant server(kToken);
  ASSERT_NO_FATAL_FAILURE(startMac([&](const std::string& home) {
    testing::writeText(home + "/Library/Application Support/Tavlo/home-assistant.json",
                       json{{"url", server.url()}, {"gameModeEntity", kGameMode}}.dump());
    // The token goes into the home's secret store, where the app looks for it.
    std::string own = std::getenv("HOME");
    ::setenv("HOME", home.c_str(), 1);
    auto stored =
        platform::keychain::write("com.velmora.tavlo.mac", "home-assistant-token", kToken);
    ::setenv("HOME", own.c_str(), 1);
    ASSERT_TRUE(stored) << stored.error().message;
  }));
  uint32_t onGame = desktop_->openWindow("On the game screen", {2000, 100, 400, 300});
  auto before = *Desktop::open()->frame(onGame);
  auto report = [&](const std::string& state, bool initial) {
    json entry = {{kGameMode, initial ? json{{"s", state}} : json{{"+", {{"s", state}}}}}};
    server.sendToAll({{"type", "event"}, {"event", {{initial ? "a" : "c", entry}}}});
  };
  // The Game Mode switch turned on or off by the app so far. Until the first report the app does
  // not know the switch's state and may well push the monitor's.
  auto pushes = [&](const std::string& service) {
    int count = 0;
    for (const auto& entry : server.receivedOfType("call_service"))
      count += entry.message.value("service", "") == service;
    return count;
  };
  auto logged = [&](const std::string& text) {
    return testing::readText(mac_->home() + "/Library/Logs/Tavlo.log").find(text) !=
           std::string::npos;
  };

  // The app subscribes to the switch, which is off while the monitor shows the Mac.
  ASSERT_TRUE(testing::eventually([&] {
    return !server.receivedOfType("subscribe_entities").empty() &&
           gameMonitor(app("GET", "/api/state")).value("current", 0) == kMacInput;
  }));
  report("off", /*initial=*/true);
  EXPECT_EQ(app("GET", "/api/state")["ha"], true);

  // Switched on in Home Assistant: the monitor goes to the console and the Mac goes away.
  report("on", /*initial=*/false);
  ASSERT_TRUE(testing::eventually([&] { return logged("monitors: HA: dell -> Console"); }));
  ASSERT_TRUE(testing::eventually([&] { return flagged(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(testing::eventually(
      [&] { return within(Desktop::open()->frame(onGame), screens()["BenQ PD2700"].frame); }));
  // Once the monitor reads the console back, the switch still is not pushed back.
  ASSERT_TRUE(testing::eventually([&] {
    json game = gameMonitor(app("GET", "/api/state"));
    return game.value("current", 0) == kConsoleInput && !game.value("pending", true);
  }));
  EXPECT_EQ(pushes("turn_on"), 0);
  int offs = pushes("turn_off");

  // Off again: back to the Mac's input, home, and still no echo.
  report("off", /*initial=*/false);
  ASSERT_TRUE(testing::eventually([&] { return logged("monitors: HA: dell -> Mac"); }));
  ASSERT_TRUE(testing::eventually([&] { return !flagged(); }, std::chrono::seconds(20)));
  EXPECT_TRUE(testing::eventually([&] { return Desktop::open()->frame(onGame) == before; }));
  ASSERT_TRUE(testing::eventually([&] {
    json game = gameMonitor(app("GET", "/api/state"));
    return game.value("current", 0) == kMacInput && !game.value("pending", true);
  }));
  EXPECT_EQ(pushes("turn_off"), offs);
  EXPECT_EQ(pushes("turn_on"), 0);
}

}  // namespace
}  // namespace tavlo::e2e
