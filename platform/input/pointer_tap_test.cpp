// The pointer tap against an X server of the test's own: xdotool moves the pointer as another
// client (the user's mouse, as far as this process can tell), and this process's own desktop posts
// tagged and untagged moves. xdotool's absolute moves are pointer warps, which no device makes and
// no tap sees (as on the Mac); its relative moves are device motion.

#include "platform/input/pointer_tap.h"

#include <poll.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/testing/xvfb.h"
#include "platform/input/input.h"
#include "tests/support/programs.h"
#include "tests/support/wait.h"

namespace platform::input {
namespace {

using namespace std::chrono_literals;

class PointerTapX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = capture::testing::Xvfb::start(2000, 1000);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(*xvfb);
    tap_ = PointerTap::create();
    ASSERT_TRUE(tap_);
  }

  // Runs xdotool with `args` against the test's display, to its end.
  static void xdotool(const std::vector<std::string>& args) {
    auto run = tavlo::testing::run("/usr/bin/xdotool", args, {});
    ASSERT_EQ(run.status, 0) << run.err;
  }

  // Hands what arrives to `decide` until it has seen `count` motions in all; false when they do
  // not come.
  bool awaitMotions(std::size_t count, const PointerDecision& decide = {}) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (seen_.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd ready{tap_->fd(), POLLIN, 0};
      ::poll(&ready, 1, 100);
      tap_->dispatch([&](const PointerMotion& motion) -> std::optional<Point> {
        seen_.push_back(motion);
        return decide ? decide(motion) : std::nullopt;
      });
    }
    return seen_.size() >= count;
  }

  std::unique_ptr<capture::testing::Xvfb> xvfb_;
  std::unique_ptr<PointerTap> tap_;
  std::vector<PointerMotion> seen_;
};

TEST_F(PointerTapX11, SeesAnotherClientsMovesAndDragsAndPutsThePointerWhereTheDecisionSays) {
  auto desktop = Desktop::create();
  ASSERT_TRUE(desktop->live());
  // Past x = 1000 is refused: the pointer goes back to the column before it.
  auto fence = [](const PointerMotion& motion) -> std::optional<Point> {
    if (motion.location.x < 1000) return std::nullopt;
    return Point{999, motion.location.y};
  };
  xdotool({"mousemove", "500", "300", "mousemove_relative", "1000", "0"});
  ASSERT_TRUE(awaitMotions(1, fence));
  EXPECT_EQ(seen_.back().location, (Point{1500, 300}));
  EXPECT_EQ(seen_.back().buttons, 0u);
  EXPECT_EQ(seen_.back().userData, 0u);
  // The warp went on the tap's own connection: the server takes it in its own time.
  EXPECT_TRUE(tavlo::testing::eventually([&] { return desktop->pointer() == Point{999, 300}; }));

  // A relative move from there, with the left button held: a drag.
  xdotool({"mousedown", "1", "mousemove_relative", "--", "40", "5"});
  ASSERT_TRUE(awaitMotions(2, fence));
  EXPECT_EQ(seen_.back().location, (Point{1039, 305}));
  EXPECT_EQ(seen_.back().buttons, uint32_t(PointerMotion::kLeft));
  EXPECT_TRUE(tavlo::testing::eventually([&] { return desktop->pointer() == Point{999, 305}; }));
  xdotool({"mouseup", "1"});
}

TEST_F(PointerTapX11, TellsThisProcesssTaggedMovesFromItsOthers) {
  auto desktop = Desktop::create();
  ASSERT_TRUE(desktop->live());
  desktop->post({.kind = EventKind::kMouseMoved, .location = {1200.6, 400}, .userData = kTag});
  ASSERT_TRUE(awaitMotions(1));
  EXPECT_EQ(seen_.back().location, (Point{1200, 400}));
  EXPECT_EQ(seen_.back().userData, kTag);

  desktop->post({.kind = EventKind::kMouseMoved, .location = {1300, 400}});
  ASSERT_TRUE(awaitMotions(2));
  EXPECT_EQ(seen_.back().location, (Point{1300, 400}));
  EXPECT_EQ(seen_.back().userData, 0u);

  // Another client's move onto a place a tagged move went to earlier is the user's: the tap has
  // seen the pointer pass that move.
  xdotool({"mousemove_relative", "--", "-100", "0"});
  ASSERT_TRUE(awaitMotions(3));
  EXPECT_EQ(seen_.back().location, (Point{1200, 400}));
  EXPECT_EQ(seen_.back().userData, 0u);
}

}  // namespace
}  // namespace platform::input
