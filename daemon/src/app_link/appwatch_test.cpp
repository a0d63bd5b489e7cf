#include "daemon/src/app_link/appwatch.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace tavlod::app_link {
namespace {

using namespace std::chrono_literals;

TEST(AppWatch, FindsTheBundleThreeLevelsUp) {
  struct Case {
    const char* executable;
    std::optional<std::string> bundle;
  };
  for (const auto& [executable, bundle] : {
           Case{"/Applications/Tavlo.app/Contents/MacOS/tavlod", "/Applications/Tavlo.app"},
           Case{"/x/T.app/Other/Names/tavlod", "/x/T.app"},
           Case{"T.app/Contents/MacOS/tavlod", "T.app"},
           Case{"/Applications/Tavlo.App/Contents/MacOS/tavlod", std::nullopt},
           Case{"/Applications/.app/Contents/MacOS/tavlod", std::nullopt},
           Case{"/Applications/Tavlo.app.bak/Contents/MacOS/tavlod", std::nullopt},
           Case{"/opt/build/bin/tavlod", std::nullopt},
           Case{"/Contents/MacOS/tavlod", std::nullopt},
           Case{"MacOS/tavlod", std::nullopt},
       }) {
    EXPECT_EQ(bundle_path_of(executable), bundle) << executable;
  }
}

TEST(AppWatch, RefusesHellosThatCannotBeTheApp) {
  AppWatchState watch;
  watch.registered = 4242;
  // This test program is not inside a bundle, so not even a live process of its own is taken;
  // ids that are no process id are refused before anything is looked up.
  for (int64_t pid : {int64_t(0), int64_t(-1), int64_t(::getpid()), int64_t(1) << 32}) {
    EXPECT_FALSE(register_app_pid(watch, pid)) << pid;
  }
  EXPECT_EQ(app_pid(watch), 4242);

  forget_app_pid(watch, 4243);
  EXPECT_EQ(app_pid(watch), 4242);
  // Only the low 32 bits count.
  forget_app_pid(watch, (int64_t(1) << 32) + 4242);
  EXPECT_EQ(app_pid(watch), std::nullopt);
}

TEST(AppWatch, ReopensAtMostThreeTimesInTenMinutes) {
  AppWatchState watch;
  std::chrono::steady_clock::time_point start{std::chrono::hours(5)};
  EXPECT_TRUE(allow_app_restart(watch, start));
  EXPECT_TRUE(allow_app_restart(watch, start + 60s));
  EXPECT_TRUE(allow_app_restart(watch, start + 120s));
  EXPECT_FALSE(allow_app_restart(watch, start + 180s));
  EXPECT_FALSE(allow_app_restart(watch, start + 599s));
  // The first reopening is ten minutes old: one more is allowed, then none again.
  EXPECT_TRUE(allow_app_restart(watch, start + 600s));
  EXPECT_FALSE(allow_app_restart(watch, start + 601s));
  EXPECT_TRUE(allow_app_restart(watch, start + 660s));
}

// A process that waits until it is killed, standing in for the app.
class StandIn {
 public:
  StandIn() : pid_(::fork()) {
    if (pid_ == 0) {
      for (;;) ::pause();
    }
  }
  ~StandIn() { kill(); }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int32_t pid() const { return pid_; }
  // Kills the process and waits until it has gone.
  void kill() {
    if (pid_ <= 0 || reaped_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// The watch task on an io_context that the test turns by hand, so that every step of the watch
// happens at a point the test chooses.
class Watch : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds check_interval) {
    boost::asio::co_spawn(io_, run_app_watch(state_, {.check_interval = check_interval}),
                          boost::asio::detached);
    settle();
  }
  // Runs whatever the watch has to do now, without waiting for anything to come.
  void settle() {
    for (int step = 0; step < 100 && io_.poll_one() > 0; ++step) {
    }
  }
  // Runs the watch until `done` holds; false when it has not after a generous while.
  template <class Done>
  bool run_until(Done done) {
    while (!done()) {
      if (io_.run_one_for(std::chrono::seconds(20)) == 0) return false;
    }
    return true;
  }
  uint64_t wakes() const { return state_->watch_wakes.load(); }
  std::size_t reopenings() {
    std::lock_guard lock(state_->reopen_mutex);
    return state_->reopens.size();
  }

  boost::asio::io_context io_;
  std::shared_ptr<AppWatchState> state_ = std::make_shared<AppWatchState>();
};

TEST_F(Watch, SleepsWhileNothingIsRegisteredAndWhileTheAppLives) {
  // Were the watch to look on a timer, a zero interval would wake it at every turn.
  start(0ms);
  EXPECT_EQ(wakes(), 1u);
  settle();
  EXPECT_EQ(wakes(), 1u);

  StandIn app;
  watch_app_pid(*state_, app.pid());
  settle();
  uint64_t watching = wakes();
  EXPECT_GT(watching, 1u) << "a registration wakes the watch";
  settle();
  settle();
  EXPECT_EQ(wakes(), watching) << "a living app is waited on, not checked again and again";
  EXPECT_EQ(app_pid(*state_), app.pid());
  EXPECT_EQ(reopenings(), 0u);
}

TEST_F(Watch, NoticesTheAppsEndAtOnceAndReopensIt) {
  // An interval the test never reaches: the end must come from the system, not from a check.
  start(std::chrono::hours(1));
  StandIn app;
  watch_app_pid(*state_, app.pid());
  settle();
  app.kill();
  ASSERT_TRUE(run_until([&] { return reopenings() == 1; }));
  EXPECT_EQ(app_pid(*state_), std::nullopt) << "empty until the reopened app says hello";

  // The reopened app is watched as the first one was.
  StandIn second;
  watch_app_pid(*state_, second.pid());
  settle();
  second.kill();
  ASSERT_TRUE(run_until([&] { return reopenings() == 2; }));
  EXPECT_EQ(app_pid(*state_), std::nullopt);
}

TEST_F(Watch, AfterAGoodbyeWhileWaitingTheEndingAppIsNotReopened) {
  start(std::chrono::hours(1));
  StandIn app;
  watch_app_pid(*state_, app.pid());
  settle();
  forget_app_pid(*state_, app.pid());
  app.kill();
  settle();
  EXPECT_EQ(reopenings(), 0u);
  EXPECT_EQ(app_pid(*state_), std::nullopt);
}

TEST_F(Watch, AnotherHelloWhileWaitingMovesTheWatchToTheNewProcess) {
  start(std::chrono::hours(1));
  StandIn first;
  StandIn second;
  watch_app_pid(*state_, first.pid());
  settle();
  watch_app_pid(*state_, second.pid());
  // The replaced process ends: it is no longer the app, so nothing is cleared or reopened.
  first.kill();
  settle();
  EXPECT_EQ(reopenings(), 0u);
  EXPECT_EQ(app_pid(*state_), second.pid());

  second.kill();
  ASSERT_TRUE(run_until([&] { return reopenings() == 1; }));
  EXPECT_EQ(app_pid(*state_), std::nullopt);
}

}  // namespace
}  // namespace tavlod::app_link
