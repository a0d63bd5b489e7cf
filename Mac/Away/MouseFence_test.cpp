/*
 * Runs fenceDecision over one fixed arrangement of two displays. The table is a set of single
 * events, each becoming its own parameterized case that compares pass and warp. What the table
 * cannot vary, displays whose bounds are unknown and a tap the system switched off, has a plain
 * test of its own. The function keeps no state, so the cases may run in any order.
 */
#include "Mac/Away/MouseFence.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/input/input.h"

namespace tavlo {
namespace {

using Kind = PointerEvent::Kind;

// The away arrangement of three 1920 x 1080 screens: the takeover screen at (1920, 0) and the
// parked game screen against its right edge.
constexpr Rect kTakeover{1920, 0, 1920, 1080};
// Starts 100 rows lower than the takeover screen and ends at row 1300, beyond its last row 1079,
// so a point can be inside this display and still need its height clamped.
constexpr Rect kParked{3840, 100, 1920, 1200};

struct FenceCase {
  const char* what;
  PointerEvent event;
  bool pass;
  std::optional<Point> warp;
};

class Fence : public ::testing::TestWithParam<FenceCase> {};

TEST_P(Fence, DecidesEachPointerEvent) {
  auto verdict = fenceDecision(GetParam().event, kParked, kTakeover);
  EXPECT_EQ(verdict.pass, GetParam().pass) << GetParam().what;
  EXPECT_EQ(verdict.warp, GetParam().warp) << GetParam().what;
  // The table holds no tapDisabled event, the one kind that asks for the tap to be switched on
  // again.
  EXPECT_FALSE(verdict.reenable);
}

// For (4000, 1250), x becomes 3840 - 1 = 3839 and y is held to 1080 - 1 = 1079.
INSTANTIATE_TEST_SUITE_P(
    All, Fence,
    ::testing::Values(
        FenceCase{"a move into the parked display goes back to the takeover's last column",
                  {Kind::moved, {3900, 500}},
                  false,
                  Point{3839, 500}},
        FenceCase{"above the takeover's rows: its top row",
                  {Kind::moved, {3841, 100}},
                  false,
                  Point{3839, 100}},
        FenceCase{
            "below them: its bottom row", {Kind::moved, {4000, 1250}}, false, Point{3839, 1079}},
        FenceCase{"a left drag", {Kind::leftDragged, {4000, 110}}, false, Point{3839, 110}},
        FenceCase{"a right drag", {Kind::rightDragged, {5000, 700}}, false, Point{3839, 700}},
        FenceCase{
            "another button's drag", {Kind::otherDragged, {3840, 100}}, false, Point{3839, 100}},
        FenceCase{"the phone's own move",
                  {Kind::moved, {3900, 500}, platform::input::kTag},
                  true,
                  std::nullopt},
        FenceCase{"another tag", {Kind::moved, {3900, 500}, 1}, false, Point{3839, 500}},
        FenceCase{"a move on the takeover display", {Kind::moved, {3839, 500}}, true, std::nullopt},
        FenceCase{
            "past the parked display's bottom", {Kind::moved, {3900, 1300}}, true, std::nullopt},
        FenceCase{"a click", {Kind::other, {3900, 500}}, true, std::nullopt}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST(FenceRules, UnknownDisplaysLetEverythingThroughAndADisabledTapIsSwitchedOnAgain) {
  // This point is refused when both displays are known, so a pass below comes from the missing
  // bounds alone.
  PointerEvent inside{Kind::moved, {3900, 500}};
  EXPECT_TRUE(fenceDecision(inside, std::nullopt, kTakeover).pass);
  EXPECT_TRUE(fenceDecision(inside, kParked, std::nullopt).pass);
  // The kind is looked at before the location, so even a point inside the parked display gives no
  // warp.
  auto verdict = fenceDecision({Kind::tapDisabled, {3900, 500}}, kParked, kTakeover);
  EXPECT_TRUE(verdict.pass);
  EXPECT_TRUE(verdict.reenable);
  EXPECT_FALSE(verdict.warp);
}

}  // namespace
}  // namespace tavlo
