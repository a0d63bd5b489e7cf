/*
 * Checks the rule for "all asleep" on plain lists, then runs Displays against a fake display
 * power. Changes and delayed sleeps arrive through the GUI thread's events, so the tests spin the
 * event loop until the expected effect shows. The log and the recorded caffeinate calls are read
 * from files in a temporary home.
 */
#include "Mac/Displays/Displays.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::displays::DisplayState;
using testing::ensureApplication;
using testing::FakeDisplayPower;
using testing::spinUntil;

// The last field is `asleep`, so this virtual display is awake.
constexpr DisplayState kVirtual{Displays::kVirtualVendor, Displays::kVirtualModel, false};

struct AsleepCase {
  const char* what;
  std::vector<DisplayState> displays;
  bool allAsleep;
};

// The awake virtual display between two sleeping ones is skipped, giving true; on its own it
// leaves nothing to count, giving false. The last two cases match one of its numbers only, so
// their awake display counts and the result is false.
TEST(AllAsleep, CountsEveryRealDisplayAndLeavesOutTheVirtualOne) {
  DisplayState asleep{0x10AC, 0x4321, true};
  DisplayState awake{0x10AC, 0x4322, false};
  DisplayState virtualAsleep = kVirtual;
  virtualAsleep.asleep = true;
  const AsleepCase cases[] = {
      {"no display", {}, false},
      {"only the virtual display", {kVirtual}, false},
      {"only the virtual display, asleep", {virtualAsleep}, false},
      {"one asleep, one awake", {asleep, awake}, false},
      {"every real one asleep beside the awake virtual one", {asleep, kVirtual, asleep}, true},
      {"a display with the virtual vendor alone is real",
       {asleep, {Displays::kVirtualVendor, 1, false}},
       false},
      {"a display with the virtual model alone is real",
       {asleep, {1, Displays::kVirtualModel, false}},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(Displays::allAsleep(c.displays), c.allAsleep) << c.what;
}

class DisplaysTest : public ::testing::Test {
 protected:
  DisplaysTest() {
    // The delayed sleep uses a Qt timer, which needs the application object.
    ensureApplication();
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/caffeinate", 1);
    ::setenv("CAFFEINATE_LOG", caffeinateLog_.c_str(), 1);
  }
  ~DisplaysTest() override {
    ::unsetenv("TAVLO_TOOLS_DIR");
    ::unsetenv("CAFFEINATE_LOG");
  }

  // Shortens the default delay of 300 ms so that the sleep test is quick.
  Displays::Options options() { return {.power = &power_, .sleepDelay = 1ms}; }
  bool logged(const std::string& line) {
    return spinUntil([&] { return home_.logText().find(line + "\n") != std::string::npos; });
  }

  // Declared before the path below, which is built from it.
  testing::TempHome home_;
  std::string caffeinateLog_ = home_.path() + "/caffeinate-calls";
  FakeDisplayPower power_;
};

TEST_F(DisplaysTest, TellsEverySleepAndWakeToTheLogAndToItsCallbackOnceStarted) {
  Displays displays(options());
  std::vector<bool> told;
  displays.setOnChange([&](bool on) { told.push_back(on); });
  displays.start();
  // The second start must change nothing: the callback list and the log below each hold one entry
  // per change.
  displays.start();

  power_.setAsleep(true);
  ASSERT_TRUE(spinUntil([&] { return told.size() == 1; }));
  EXPECT_TRUE(displays.allAsleep());
  power_.setAsleep(false);
  ASSERT_TRUE(spinUntil([&] { return told.size() == 2; }));
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
  // One read is enough, because `changed` writes the log line before it calls the callback.
  std::string log = home_.logText();
  EXPECT_EQ(testing::countOf(log, "displays slept\n"), 1);
  EXPECT_EQ(testing::countOf(log, "displays woke\n"), 1);
}

TEST_F(DisplaysTest, WakeDeclaresTheUserActiveAndRunsCaffeinateForTwoSeconds) {
  Displays displays(options());
  power_.setAsleep(true);
  displays.wake();
  // The activity is declared inside `wake()` itself, so it is checked at once; caffeinate is
  // started from a detached task and has to be waited for.
  EXPECT_EQ(power_.activities(), 1);
  EXPECT_FALSE(displays.allAsleep());
  ASSERT_TRUE(spinUntil([&] { return !testing::readText(caffeinateLog_).empty(); }));
  EXPECT_EQ(testing::readText(caffeinateLog_), "-u -t 2\n");
}

TEST_F(DisplaysTest, SleepPutsTheDisplaysToSleepAfterItsDelay) {
  Displays displays(options());
  displays.sleep();
  // Holds even with a 1 ms delay, since the timer cannot fire until the event loop runs.
  EXPECT_EQ(power_.sleeps(), 0);
  ASSERT_TRUE(spinUntil([&] { return power_.sleeps() == 1; }));
  EXPECT_TRUE(displays.allAsleep());
}

}  // namespace
}  // namespace tavlo
