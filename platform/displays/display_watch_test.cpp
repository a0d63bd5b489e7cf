/*
 * Runs a display watch against a private Xvfb server and defines a monitor over a second
 * connection to see the watch report it; without DISPLAY, starting must give null.
 */
#include "platform/displays/display_watch.h"

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/capture/testing/xvfb.h"
#include "platform/x11/x11.h"
#include "tests/support/wait.h"

namespace platform::displays {
namespace {

TEST(DisplayWatch, TellsAMonitorDefinedAnewAndStopsWithTheObject) {
  ::unsetenv("DISPLAY");
  EXPECT_EQ(DisplayWatch::start([] {}), nullptr);

  auto xvfb = capture::testing::Xvfb::start(1280, 720);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  // Atomic because the watch's thread adds to it while this one reads.
  std::atomic<int> told = 0;
  auto watch = DisplayWatch::start([&] { ++told; });
  ASSERT_NE(watch, nullptr);

  int number = 0;
  auto connection = x11::open_display("", &number);
  auto* c = connection.get();
  x11::MonitorInfo left;
  left.name = x11::intern(c, "DP-9");
  left.bounds = {0, 0, 640, 720};
  x11::set_monitor(c, x11::screen_at(c, number)->root, left);
  xcb_flush(c);
  // No exact count is asked for, as one definition may raise several events.
  EXPECT_TRUE(tavlo::testing::eventually([&] { return told > 0; }));
  watch.reset();
}

}  // namespace
}  // namespace platform::displays
