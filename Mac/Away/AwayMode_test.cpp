// Away mode against a real X server with openbox: three RandR monitors side by side, which the
// away mode rearranges, and windows of test_window, which it moves. The pause after each new
// arrangement and the pointer tap are the test's own.

#include "Mac/Away/AwayMode.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Mac/Away/FenceTap.h"
#include "Mac/Monitors/MonitorSettings.h"
#include "common/clock.h"
#include "platform/defaults/defaults.h"
#include "platform/displays/testing/edid_fixture.h"
#include "platform/input/input.h"
#include "platform/windows/testing/test_desktop.h"
#include "platform/windows/windows.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {

void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "(" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << ")";
}

namespace {

using platform::windows::Desktop;
using platform::windows::testing::MonitorSpec;
using platform::windows::testing::TestDesktop;

// Three screens 1920 points wide with their tops at 0: another, the game screen and the takeover
// screen, left to right. The server names them after their connectors, as a real one does; the
// monitors say who they are in their EDIDs.
const std::vector<MonitorSpec> kHome = {{"DP-1", {0, 0, 1920, 1080}, true},
                                        {"HDMI-1", {1920, 0, 1920, 1080}, false},
                                        {"DP-2", {3840, 0, 1920, 1080}, false}};
const std::map<std::string, std::string> kEdids = {
    {"DP-1", platform::displays::testing::make_edid("Studio", "S0001")},
    {"HDMI-1", platform::displays::testing::make_edid("DELL U2720Q", "CN0D1")},
    {"DP-2", platform::displays::testing::make_edid("BenQ PD2700", "ET7B2")}};

MonitorSettings gameSettings(bool fence = true) {
  MonitorSettings settings;
  settings.monitors.push_back({"dell", "dell"});
  settings.monitors.push_back({"benq", "BenQ"});
  settings.gameMode = GameModeConfig{"dell", 17, "Console", std::string("benq"), fence};
  return settings;
}

class AwayModeX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home_.path() + "/Library/Application Support/Cobaltrig");
    auto desktop = TestDesktop::start(kHome, 0, home_.path());
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::move(desktop.value());
    edids_ = std::make_unique<platform::displays::testing::MonitorEdids>(kEdids);
    away_ = makeAway();
    away_->configure(gameSettings());
    away_->onChange([this](bool away) { changes_.push_back(away); });
    Clock::set_for_testing(&clock_);
  }
  void TearDown() override { Clock::set_for_testing(nullptr); }

  // An away mode whose pauses are the test's to end (`settle()`), or with `realPause` its own
  // 1.5 s timers, which end on the runtime's thread.
  std::unique_ptr<AwayMode> makeAway(bool realPause = false) {
    AwayMode::Hooks hooks;
    if (!realPause) {
      hooks.later = [this](auto delay, auto work) {
        EXPECT_EQ(delay, std::chrono::milliseconds(1500));
        pending_.push_back(std::move(work));
      };
    }
    hooks.startTap = [this](auto decide) {
      ++taps_;
      decide_ = std::move(decide);
      return tapWorks_;
    };
    hooks.stopTap = [this] { ++stops_; };
    return std::make_unique<AwayMode>(std::move(hooks));
  }

  // Lets every pause end, and whatever they start in turn.
  void settle() {
    while (!pending_.empty()) {
      auto work = std::move(pending_.front());
      pending_.erase(pending_.begin());
      work();
    }
  }

  static std::map<std::string, platform::windows::Screen> screens() {
    std::map<std::string, platform::windows::Screen> byName;
    for (const auto& screen : Desktop::open()->screens()) byName[screen.name] = screen;
    return byName;
  }
  static std::optional<Rect> frameOf(uint32_t window) { return Desktop::open()->frame(window); }
  static bool within(const std::optional<Rect>& frame, const Rect& screen) {
    return frame && frame->minX() >= screen.minX() && frame->maxX() <= screen.maxX() &&
           frame->minY() >= screen.minY() && frame->maxY() <= screen.maxY();
  }
  bool flagged() const { return std::filesystem::exists(AwayMode::flagFile()); }
  int logged(const std::string& text) const { return testing::countOf(home_.logText(), text); }

  testing::TempHome home_;
  std::unique_ptr<TestDesktop> desktop_;
  std::unique_ptr<platform::displays::testing::MonitorEdids> edids_;
  std::unique_ptr<AwayMode> away_;
  ManualClock clock_;
  std::vector<std::function<void()>> pending_;
  std::vector<bool> changes_;
  std::function<FenceVerdict(const PointerEvent&)> decide_;
  bool tapWorks_ = true;
  int taps_ = 0;
  int stops_ = 0;
};

TEST_F(AwayModeX11, EnteringParksTheGameScreenAndMovesItsWindowsLeavingPutsThemBack) {
  // The real pause gives the window manager its time to follow the new arrangement before the
  // windows are placed.
  std::atomic<int> transitions = 0;
  away_ = makeAway(true);
  away_->configure(gameSettings());
  away_->onChange([&](bool away) {
    changes_.push_back(away);
    ++transitions;
  });
  uint32_t onGame = desktop_->openWindow("On the game screen", {2000, 100, 400, 300});
  uint32_t onTakeover = desktop_->openWindow("On the takeover screen", {4000, 200, 400, 300});
  uint32_t onOther = desktop_->openWindow("On the other screen", {100, 100, 400, 300});
  uint32_t dialog = desktop_->openWindow("A dialog", {2500, 500, 200, 100}, "dialog");
  std::map<uint32_t, Rect> before;
  for (uint32_t window : {onGame, onTakeover, onOther, dialog}) before[window] = *frameOf(window);

  away_->start();
  EXPECT_FALSE(flagged());
  away_->set(true);
  // The state is saved before the displays move, so a relaunch now would resume away.
  EXPECT_TRUE(away_->away());
  EXPECT_FALSE(flagged());
  EXPECT_EQ(logged("away: 1 windows move to the takeover monitor"), 1);
  ASSERT_TRUE(testing::eventually([&] { return transitions == 1; }));

  // The takeover screen is the main one, the game screen is parked against its right edge and
  // the other screen sits left of it.
  auto away = screens();
  EXPECT_EQ(away["DP-1"].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(away["DP-2"].frame, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(away["HDMI-1"].frame, (Rect{3840, 0, 1920, 1080}));
  EXPECT_TRUE(away["DP-2"].primary);
  EXPECT_FALSE(away["DP-1"].primary);
  // Every standard window is on a screen one can see; the takeover screen's own windows moved
  // with it, the game screen's joined them.
  EXPECT_TRUE(testing::eventually([&] { return within(frameOf(onTakeover), away["DP-2"].frame); }));
  EXPECT_TRUE(testing::eventually([&] { return within(frameOf(onGame), away["DP-2"].frame); }))
      << ::testing::PrintToString(before[onGame]) << " became "
      << ::testing::PrintToString(frameOf(onGame)) << "; on the takeover screen "
      << ::testing::PrintToString(before[onTakeover]) << " became "
      << ::testing::PrintToString(frameOf(onTakeover));
  EXPECT_EQ(frameOf(onOther), before[onOther]);
  EXPECT_EQ(logged("away: done, "), 1);
  EXPECT_TRUE(flagged());
  EXPECT_EQ(changes_, std::vector<bool>{true});
  EXPECT_EQ(taps_, 1);
  EXPECT_EQ(away_->parkedDisplay(), away["HDMI-1"].id);

  away_->set(false);
  ASSERT_TRUE(testing::eventually([&] { return transitions == 2; }));
  auto home = screens();
  EXPECT_EQ(home["DP-1"].frame, (Rect{0, 0, 1920, 1080}));
  EXPECT_EQ(home["HDMI-1"].frame, (Rect{1920, 0, 1920, 1080}));
  EXPECT_EQ(home["DP-2"].frame, (Rect{3840, 0, 1920, 1080}));
  EXPECT_TRUE(home["DP-1"].primary);
  for (uint32_t window : {onGame, onTakeover, onOther}) {
    EXPECT_TRUE(testing::eventually([&] { return frameOf(window) == before[window]; })) << window;
  }
  EXPECT_EQ(logged("back: done, "), 1);
  EXPECT_FALSE(away_->away());
  EXPECT_FALSE(flagged());
  EXPECT_FALSE(away_->parkedDisplay());
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
  EXPECT_EQ(stops_, 1);
}

TEST_F(AwayModeX11, TheLatestWishWinsOnceATransitionEnds) {
  away_->set(true);
  away_->set(false);
  EXPECT_EQ(pending_.size(), 1u);
  settle();  // the enter ends, and the exit it then starts
  EXPECT_FALSE(away_->away());
  EXPECT_EQ(changes_, (std::vector<bool>{true, false}));
  EXPECT_EQ(screens()["DP-2"].frame.x, 3840);

  away_->set(true);
  away_->set(false);
  away_->set(true);
  settle();
  EXPECT_TRUE(away_->away());
  EXPECT_EQ(logged("back: restoring the arrangement"), 1);
  // Away again while away: nothing moves, and the fence is only re-armed.
  int taps = taps_;
  away_->set(true);
  EXPECT_TRUE(pending_.empty());
  EXPECT_EQ(taps_, taps);
  EXPECT_EQ(screens()["DP-2"].frame.x, 1920);
}

TEST_F(AwayModeX11, ARelaunchResumesTheSavedStateAndTheFirstWishDecides) {
  away_->set(true);
  settle();
  std::filesystem::remove(AwayMode::flagFile());

  auto relaunched = makeAway();
  relaunched->configure(gameSettings());
  relaunched->start();
  EXPECT_EQ(logged("away: started (resuming away state)"), 1);
  EXPECT_TRUE(flagged());
  relaunched->set(false);
  settle();
  EXPECT_FALSE(relaunched->away());
  EXPECT_FALSE(flagged());
  EXPECT_EQ(screens()["HDMI-1"].frame.x, 1920);
}

TEST_F(AwayModeX11, WithoutAGameModeNothingMovesAndNothingIsSaved) {
  away_->configure(MonitorSettings{});
  away_->set(true);
  EXPECT_TRUE(pending_.empty());
  EXPECT_FALSE(away_->away());
  EXPECT_FALSE(flagged());
  EXPECT_EQ(logged("away: no takeover monitor set up, or it isn't connected; nothing to move"), 1);
  EXPECT_EQ(screens()["HDMI-1"].frame.x, 1920);
}

TEST_F(AwayModeX11, WithoutATapOrWithTheFenceOffAwayModeGoesOnUnfenced) {
  tapWorks_ = false;
  away_->set(true);
  settle();
  EXPECT_TRUE(away_->away());
  // Once as the enter ends, and again as the standing wish for away re-arms the fence.
  EXPECT_EQ(logged("away: couldn't fence the mouse (Accessibility?)"), 2);
  away_->set(true);  // every re-arm tries again
  EXPECT_EQ(logged("away: couldn't fence the mouse (Accessibility?)"), 3);

  away_->set(false);
  settle();
  away_->configure(gameSettings(false));
  int taps = taps_;
  away_->set(true);
  settle();
  EXPECT_EQ(taps_, taps);
  EXPECT_EQ(logged("couldn't fence"), 3);
}

TEST_F(AwayModeX11, TheFenceRefusesTheParkedDisplayOnceAway) {
  away_->set(true);
  settle();
  ASSERT_TRUE(decide_);
  auto verdict = decide_({PointerEvent::Kind::moved, {4000, 500}});
  EXPECT_FALSE(verdict.pass);
  EXPECT_EQ(verdict.warp, (Point{3839, 500}));
  EXPECT_TRUE(decide_({PointerEvent::Kind::moved, {3000, 500}}).pass);
}

TEST_F(AwayModeX11, TheDesktopsPointerIsFencedOffTheParkedDisplayWhileThePhonesMovesPass) {
  // The desktop's own tap, counted on its way to the fence's decision.
  std::atomic<int> handled = 0;
  std::atomic<int64_t> lastTag = -1;
  auto tap = std::make_shared<FenceTap>();
  AwayMode::Hooks hooks;
  hooks.later = [this](auto, auto work) { pending_.push_back(std::move(work)); };
  hooks.startTap = [&, tap](auto decide) {
    return tap->start([&, decide](const PointerEvent& event) {
      auto verdict = decide(event);
      lastTag = event.userData;
      ++handled;
      return verdict;
    });
  };
  hooks.stopTap = [tap] { tap->stop(); };
  away_ = std::make_unique<AwayMode>(std::move(hooks));
  away_->configure(gameSettings());
  away_->set(true);
  settle();
  ASSERT_EQ(screens()["HDMI-1"].frame, (Rect{3840, 0, 1920, 1080}));
  auto input = platform::input::Desktop::create();
  ASSERT_TRUE(input->live());
  auto xdotool = [](std::vector<std::string> args) {
    auto run = testing::run("/usr/bin/xdotool", args, {});
    EXPECT_EQ(run.status, 0) << run.err;
  };

  // The user's mouse onto the parked display (xdotool's relative moves are device motion; its
  // absolute ones are warps, which the fence leaves alone as the Mac's does): back to the takeover
  // display's last column.
  xdotool({"mousemove", "3000", "600", "mousemove_relative", "1500", "0"});
  EXPECT_TRUE(testing::eventually([&] {
    return input->pointer() == Point{3839, 600};
  })) << ::testing::PrintToString(input->pointer());
  // A drag from there is refused the same way.
  xdotool({"mousedown", "1", "mousemove_relative", "--", "30", "10", "mouseup", "1"});
  EXPECT_TRUE(testing::eventually([&] { return input->pointer() == Point{3839, 610}; }));

  // The phone's own move goes onto the parked display and stays there.
  int before = handled;
  input->post({.kind = platform::input::EventKind::kMouseMoved,
               .location = {4600, 700},
               .userData = platform::input::kTag});
  ASSERT_TRUE(testing::eventually([&] { return handled > before; }));
  EXPECT_EQ(lastTag, int64_t(platform::input::kTag));
  EXPECT_EQ(input->pointer(), (Point{4600, 700}));
  // The user's next nudge from there is refused.
  xdotool({"mousemove_relative", "--", "5", "5"});
  EXPECT_TRUE(testing::eventually([&] { return input->pointer() == Point{3839, 705}; }));

  // Home again: the pointer is free, also where the parked display was.
  away_->set(false);
  settle();
  before = handled;
  xdotool({"mousemove", "3000", "300", "mousemove_relative", "1500", "0"});
  EXPECT_TRUE(testing::eventually([&] { return input->pointer() == Point{4500, 300}; }));
  EXPECT_EQ(handled, before);
}

TEST_F(AwayModeX11, AFailedRestoreKeepsTheSavedPlacesUntilOneTakes) {
  away_->set(true);
  settle();
  // Saved places that the screen cannot hold: the restore is not applied.
  auto& defaults = platform::Defaults::standard();
  auto state = *defaults.object("dellAway.state");
  auto layout = state.get("layout")->items();
  layout[2] = layout[2].with("x", platform::Plist::integer(9000));
  ASSERT_TRUE(defaults.set("dellAway.state", state.with("layout", platform::Plist::array(layout))));

  away_->set(false);
  settle();
  EXPECT_EQ(logged("away: the arrangement wasn't applied"), 1);
  EXPECT_TRUE(away_->away());
  EXPECT_TRUE(flagged());
  EXPECT_EQ(changes_, (std::vector<bool>{true, true}));

  // The next wish for home tries again, and once the places fit it takes.
  layout[2] = layout[2].with("x", platform::Plist::integer(3840));
  ASSERT_TRUE(defaults.set("dellAway.state", state.with("layout", platform::Plist::array(layout))));
  away_->set(false);
  settle();
  EXPECT_EQ(logged("back: restoring the arrangement"), 2);
  EXPECT_FALSE(away_->away());
  EXPECT_FALSE(flagged());
  EXPECT_EQ(screens()["DP-2"].frame.x, 3840);
}

TEST_F(AwayModeX11, AnArrangementChangedWhileAwayIsPutBackAtMostEveryTenSeconds) {
  away_->set(true);
  settle();
  // Something else puts the screens back as they were at home.
  desktop_->setMonitors(kHome);
  away_->screensChanged();
  EXPECT_EQ(logged("away: arrangement changed while away; reapplying"), 1);
  settle();
  EXPECT_EQ(screens()["DP-2"].frame.x, 1920);

  // Intact: nothing to do.
  away_->screensChanged();
  EXPECT_TRUE(pending_.empty());
  // Changed again within ten seconds: it stands.
  clock_.advance(std::chrono::seconds(10));
  desktop_->setMonitors(kHome);
  away_->screensChanged();
  EXPECT_TRUE(pending_.empty());
  clock_.advance(std::chrono::seconds(1));
  away_->screensChanged();
  settle();
  EXPECT_EQ(logged("reapplying"), 2);
  EXPECT_EQ(screens()["DP-2"].frame.x, 1920);

  // While home, display changes are left alone.
  away_->set(false);
  settle();
  clock_.advance(std::chrono::seconds(60));
  away_->screensChanged();
  EXPECT_TRUE(pending_.empty());
}

}  // namespace
}  // namespace tavlo
