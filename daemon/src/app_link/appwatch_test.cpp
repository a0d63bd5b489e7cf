#include "daemon/src/app_link/appwatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tavlod::app_link
