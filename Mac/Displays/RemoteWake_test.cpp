/*
 * Checks when sleeping displays are woken for a viewer, when the countdown back to sleep runs and
 * what it decides at its end. The first group of tests puts `Displays` over a fake whose sleep,
 * idle time and counters the test controls, so looks and wakes can be counted exactly. The second
 * group takes the idle time from a real X server, with input sent through XTest. The waits are
 * timers on the GUI thread, so a test triggers a step and then spins the event loop until the
 * result shows.
 */
#include "Mac/Displays/RemoteWake.h"

#include <stdlib.h>

#include <QCoreApplication>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Displays/Displays.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::ensureApplication;
using testing::FakeDisplayPower;
using testing::spinUntil;

// Sessions are compared only as keys of a set, so two differing numbers are enough.
constexpr RemoteWake::Session kFirst = 1;
constexpr RemoteWake::Session kSecond = 2;

// Remote wake over fake displays, with every wait a millisecond and a countdown the test picks.
class RemoteWakeTest : public ::testing::Test {
 protected:
  // `RemoteWake` takes its timer to the application's thread when it is built, so the application
  // has to exist before `make` is called.
  RemoteWakeTest() { ensureApplication(); }

  // The one-hour default keeps a started countdown running for the whole test, so `counting()` can
  // be checked without a race. Tests that want to see it end pass 5 ms. `idleNeeded` stays at its
  // 15 s default.
  std::unique_ptr<RemoteWake> make(std::chrono::milliseconds countdown = 1h) {
    RemoteWake::Options options;
    options.displays = &displays_;
    options.checkEvery = 1ms;
    options.afterWake = 1ms;
    options.countdown = countdown;
    auto wake = std::make_unique<RemoteWake>(options);
    // Set before any session starts; a start without the callbacks would go uncounted.
    wake->setVirtualScreen({[this] { ++virtualStarted_; }, [this] { ++virtualEnded_; }});
    return wake;
  }
  // Starts `session` and waits until it may capture.
  void start(RemoteWake& wake, RemoteWake::Session session) {
    // With the displays awake, `starting` has already set this when it returns. Otherwise two or
    // more timers come first, and they fire only while the event loop runs.
    bool done = false;
    wake.starting(session, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  std::string log() const { return home_.logText(); }

  testing::TempHome home_;
  FakeDisplayPower power_;
  // Holds a pointer to `power_`, so it is declared after it and destroyed before it.
  Displays displays_{{.power = &power_, .sleepDelay = 1ms}};
  int virtualStarted_ = 0;
  int virtualEnded_ = 0;
};

// Three starts of two sessions count as 2, because only the first insertion of a session into the
// set reports it; the second end of `kFirst` likewise erases nothing.
TEST_F(RemoteWakeTest, AwakeDisplaysAreLeftAloneAndTheVirtualDisplayCountsEachSessionOnce) {
  auto wake = make();
  start(*wake, kFirst);
  start(*wake, kFirst);
  start(*wake, kSecond);
  EXPECT_EQ(power_.activities(), 0);
  EXPECT_FALSE(wake->wokeForRemote());
  EXPECT_EQ(virtualStarted_, 2);

  wake->ended(kFirst);
  wake->ended(kFirst);
  EXPECT_EQ(virtualEnded_, 1);
  wake->ended(kSecond);
  EXPECT_EQ(virtualEnded_, 2);
  // Nothing was woken, so the last end has no sleep to restore and starts no countdown.
  EXPECT_FALSE(wake->counting());
}

TEST_F(RemoteWakeTest, SleepingDisplaysAreWokenForEachStartEvenOfAKnownSession) {
  auto wake = make();
  power_.setAsleep(true);
  start(*wake, kFirst);
  EXPECT_EQ(power_.activities(), 1);
  EXPECT_FALSE(displays_.allAsleep());
  EXPECT_TRUE(wake->wokeForRemote());
  EXPECT_EQ(
      testing::countOf(log(), "remote: the displays are asleep; waking them for the session\n"), 1);

  // The wake depends on the displays alone, not on whether the session is new: a second wake is
  // requested while the virtual display's count stays at 1.
  power_.setAsleep(true);
  start(*wake, kFirst);
  EXPECT_EQ(power_.activities(), 2);
  EXPECT_EQ(virtualStarted_, 1);
}

TEST_F(RemoteWakeTest, DisplaysThatNeverWakeHoldTheSessionUpOnlyForTheFortyLooks) {
  auto wake = make();
  power_.setAsleep(true);
  // Far beyond the looks that will be made, so the displays stay asleep throughout.
  power_.wakeOnLook(1000);
  start(*wake, kFirst);
  // One look before the wake, then the forty.
  EXPECT_EQ(power_.looks(), 41);
  // Asking this is itself a look, so the count above has to be read first.
  EXPECT_TRUE(displays_.allAsleep());
}

TEST_F(RemoteWakeTest, DisplaysThatWakeLateAreLookedAtUntilAllFortyLooksHavePassed) {
  auto wake = make();
  power_.setAsleep(true);
  // Counted from the wake: looks 1 to 3 find the displays asleep and wait 1 ms each, look 4 finds
  // them awake, and looks 5 to 40 follow in the same loop without waiting. With the one before the
  // wake that makes 41 again.
  power_.wakeOnLook(4);
  start(*wake, kFirst);
  EXPECT_EQ(power_.looks(), 41);
  EXPECT_FALSE(displays_.allAsleep());
}

TEST_F(RemoteWakeTest, TheLastSessionsEndCountsDownAndPutsTheDisplaysBackToSleep) {
  auto wake = make(5ms);
  power_.setAsleep(true);
  start(*wake, kFirst);
  start(*wake, kSecond);
  wake->ended(kFirst);
  EXPECT_FALSE(wake->counting());
  wake->ended(kSecond);
  // Still active despite the 5 ms, as the timer can fire only once the event loop runs again. The
  // fake's idle time of 3600 s then exceeds the 15 s needed, so the displays sleep.
  EXPECT_TRUE(wake->counting());
  ASSERT_TRUE(spinUntil([&] { return power_.sleeps() == 1; }));
  EXPECT_FALSE(wake->wokeForRemote());
  EXPECT_NE(log().find("remote: session over; the displays go back to sleep\n"), std::string::npos);
}

TEST_F(RemoteWakeTest, ANewSessionWithinTheCountdownCancelsIt) {
  auto wake = make();
  power_.setAsleep(true);
  start(*wake, kFirst);
  wake->ended(kFirst);
  ASSERT_TRUE(wake->counting());
  start(*wake, kSecond);
  EXPECT_FALSE(wake->counting());
  // Cancelling stops only the timer. The flag has to survive it, or the end of the second session
  // would leave the displays on.
  EXPECT_TRUE(wake->wokeForRemote());
  // The next time the last session ends, the countdown runs again.
  wake->ended(kSecond);
  EXPECT_TRUE(wake->counting());
}

TEST_F(RemoteWakeTest, SomeoneAtTheMacKeepsTheDisplaysOnAndEndsTheRemoteWake) {
  auto wake = make(5ms);
  power_.setAsleep(true);
  start(*wake, kFirst);
  // 10 s without input is less than the 15 s needed, so the countdown ends with the displays left
  // on.
  power_.setIdle(10);
  wake->ended(kFirst);
  ASSERT_TRUE(spinUntil([&] { return !wake->wokeForRemote(); }));
  EXPECT_NE(log().find("remote: someone is using the Mac; leaving the displays on\n"),
            std::string::npos);
  EXPECT_EQ(power_.sleeps(), 0);
  // Later ends sleep nothing unless a new start woke the displays again.
  start(*wake, kSecond);
  wake->ended(kSecond);
  wake->frameRequested();
  EXPECT_FALSE(wake->counting());
}

TEST_F(RemoteWakeTest, OnlyTheEndOfTheLastKnownSessionOrAStillFrameWithoutOneCountsDown) {
  auto wake = make();
  power_.setAsleep(true);
  start(*wake, kFirst);
  wake->frameRequested();
  // A session that was not started: nothing is erased, so the virtual display is not told.
  wake->ended(kSecond);
  EXPECT_FALSE(wake->counting());  // the first session is still open
  EXPECT_EQ(virtualEnded_, 0);
  wake->ended(kFirst);
  EXPECT_TRUE(wake->counting());
  start(*wake, kFirst);
  ASSERT_FALSE(wake->counting());
  wake->ended(kFirst);
  // Ending an unknown session with none open starts the countdown afresh but leaves the virtual
  // display's count alone.
  wake->ended(kFirst);
  wake->frameRequested();
  EXPECT_TRUE(wake->counting());
  EXPECT_EQ(virtualEnded_, 2);
}

TEST_F(RemoteWakeTest, AMacWhoseOnlyDisplayIsTheVirtualOneIsNeverWoken) {
  auto wake = make();
  power_.setDisplays({{Displays::kVirtualVendor, Displays::kVirtualModel, true}});
  start(*wake, kFirst);
  // `starting` asks for a wake only when `allAsleep` says so; a list holding just the virtual
  // display must not count as asleep.
  EXPECT_EQ(power_.activities(), 0);
}

TEST_F(RemoteWakeTest, AWorkerThreadWaitsUntilTheSessionMayCapture) {
  auto wake = make();
  power_.setAsleep(true);
  std::atomic<bool> returned = false;
  std::thread worker([&] {
    wake->startingFromWorker(kFirst);
    returned = true;
  });
  // The worker blocks until `starting` has finished on this thread, so the event loop has to run
  // before the join.
  ASSERT_TRUE(spinUntil([&] { return returned.load(); }));
  worker.join();
  EXPECT_FALSE(displays_.allAsleep());
  wake->endedFromWorker(kFirst);
  ASSERT_TRUE(spinUntil([&] { return wake->counting(); }));
}

// The displays of a real X server: Xvfb has no DPMS, so their sleep is recorded, and the idle
// time is the server's own, which input through XTest starts over.
class RemoteWakeX11Test : public ::testing::Test {
 protected:
  // Done here and not in a constructor because the fatal assertions need a function returning
  // void. Each object uses the one made before it, and the members are declared in the same order
  // so that they are destroyed in reverse.
  void SetUp() override {
    ensureApplication();
    auto started = platform::capture::testing::Xvfb::start(640, 480);
    ASSERT_TRUE(started) << started.error().message;
    xvfb_ = std::move(*started);
    power_ = platform::displays::create_x11(xvfb_->display());
    ASSERT_TRUE(power_);
    displays_ = std::make_unique<Displays>(Displays::Options{power_.get(), 1ms});
    // The app's 20 s countdown and 15 s idle rule, scaled down alike: the countdown still outlasts
    // the idle time needed.
    RemoteWake::Options options;
    options.displays = displays_.get();
    options.checkEvery = 1ms;
    options.afterWake = 1ms;
    // Without input the idle time is at least 1.2 s when the countdown ends, above the 1 s needed.
    // With a pointer move every 20 ms it stays far below.
    options.countdown = 1200ms;
    options.idleNeeded = 1000ms;
    wake_ = std::make_unique<RemoteWake>(options);
  }

  // Moves the pointer through XTest every 20 ms until `stop`, as someone at the Mac would.
  std::thread keepMoving(const std::atomic<bool>& stop) {
    // The thread has its own connection and its own copy of the display name, but only a reference
    // to `stop`: the caller must join it before `stop` goes away.
    return std::thread([display = xvfb_->display(), &stop] {
      xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
      xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
      // Runs 0, 7, up to 595, then 602 % 600 = 2, so it stays on the 640-pixel screen and each
      // event really moves the pointer.
      for (int16_t x = 0; !stop; x = int16_t((x + 7) % 600)) {
        xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root, x, 10, 0);
        // xcb buffers requests; without the flush the server would not see the move in time.
        xcb_flush(connection);
        std::this_thread::sleep_for(20ms);
      }
      xcb_disconnect(connection);
    });
  }

  void viewOnce() {
    bool done = false;
    wake_->starting(kFirst, [&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
    EXPECT_FALSE(displays_->allAsleep());
    wake_->ended(kFirst);
  }

  testing::TempHome home_;
  std::unique_ptr<platform::capture::testing::Xvfb> xvfb_;
  std::unique_ptr<platform::displays::DisplayPower> power_;
  std::unique_ptr<Displays> displays_;
  std::unique_ptr<RemoteWake> wake_;
};

TEST_F(RemoteWakeX11Test, TheDisplaysSleepAgainAfterTheLastSessionWhenNobodyUsedTheMac) {
  power_->sleep_now();
  ASSERT_TRUE(displays_->allAsleep());
  viewOnce();
  ASSERT_TRUE(spinUntil([&] { return displays_->allAsleep(); }));
  EXPECT_NE(home_.logText().find("remote: session over; the displays go back to sleep\n"),
            std::string::npos);
}

TEST_F(RemoteWakeX11Test, TheDisplaysStayOnWhenSomeoneUsesTheMacDuringTheCountdown) {
  power_->sleep_now();
  std::atomic<bool> stop = false;
  viewOnce();
  // Started after the session has ended, so the input falls within the countdown.
  std::thread mover = keepMoving(stop);
  // The flag is cleared whichever way the decision goes, so a wrong decision fails the checks
  // below instead of timing out here.
  bool decided = spinUntil([&] { return !wake_->wokeForRemote(); });
  // Stopped and joined before the assertion, which returns on failure: destroying a thread that is
  // still joinable ends the process.
  stop = true;
  mover.join();
  ASSERT_TRUE(decided);
  EXPECT_FALSE(displays_->allAsleep());
  EXPECT_NE(home_.logText().find("remote: someone is using the Mac; leaving the displays on\n"),
            std::string::npos);
}

}  // namespace
}  // namespace tavlo
