/*
 * Checks the capture arithmetic on fixed inputs, with no screen, thread or clock involved. The
 * size and crop rules run as tables of parameterised cases, one named test per row. The ladder
 * tests feed hand-made windows to a QualityLadder of their own; since it remembers its rung and
 * its run of clean windows, the order of the judge calls is part of what they check.
 */
#include "Mac/Screen/CaptureRules.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlo {
namespace {

struct SizeCase {
  // Becomes the last part of the test's name, so GoogleTest needs it unique and free of spaces.
  const char* name;
  SourceSize source;
  double scale;
  std::optional<CropRect> crop;
  int maxSide;
  int level;
  PictureSize expected;
};
class PictureSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PictureSizeTest, FitsTheCapEvenAndAtLeast64) {
  const auto& c = GetParam();
  // Compares both sides at once through the defaulted operator== of PictureSize.
  EXPECT_EQ(pictureSize(c.source, c.scale, c.crop, c.maxSide, c.level), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    All, PictureSizeTest,
    ::testing::Values(
        SizeCase{"EmptySource", {0, 0}, 2.0, std::nullopt, 1920, 0, {64, 64}},
        // 3024 x 1964 pixels scaled by 1920/3024: 1246.98... truncated and even.
        SizeCase{"RetinaLaptopRung0", {1512, 982}, 2.0, std::nullopt, 1920, 0, {1920, 1246}},
        SizeCase{"RetinaLaptopRung3", {1512, 982}, 2.0, std::nullopt, 1920, 3, {960, 622}},
        // Already below the cap: never enlarged.
        SizeCase{"CropBelowTheCap",
                 {1000, 800},
                 2.0,
                 CropRect{0.2, 0.2, 0.5, 0.5},
                 1920,
                 0,
                 {1000, 800}},
        SizeCase{"OddWidthLosesItsLowBit", {1247.9, 100}, 1.0, std::nullopt, 3840, 0, {1246, 100}},
        SizeCase{"TinySideRaisedTo64", {63.9, 30}, 1.0, std::nullopt, 3840, 0, {64, 64}},
        SizeCase{"PortraitCapsTheHeight", {1080, 1920}, 1.0, std::nullopt, 1280, 1, {576, 1024}}),
    [](const auto& info) { return info.param.name; });

struct CropCase {
  const char* name;
  CropRect requested;
  // Empty when the request counts as showing the whole source.
  std::optional<CropRect> expected;
};
class CropClampTest : public ::testing::TestWithParam<CropCase> {};

TEST_P(CropClampTest, Clamps) {
  const auto& c = GetParam();
  auto crop = clampCrop(c.requested);
  // An assertion, not an expectation: past it both are present or both missing, so one check of
  // `crop` covers the dereferences of `expected` as well.
  ASSERT_EQ(crop.has_value(), c.expected.has_value());
  if (!crop) return;
  EXPECT_DOUBLE_EQ(crop->x, c.expected->x);
  EXPECT_DOUBLE_EQ(crop->y, c.expected->y);
  // A width may come from 1 - x, so a few units of rounding in the last place are tolerated.
  EXPECT_DOUBLE_EQ(crop->width, c.expected->width);
  EXPECT_DOUBLE_EQ(crop->height, c.expected->height);
}

INSTANTIATE_TEST_SUITE_P(
    All, CropClampTest,
    ::testing::Values(
        CropCase{"Inside", {0.2, 0.2, 0.5, 0.5}, CropRect{0.2, 0.2, 0.5, 0.5}},
        CropCase{"NearlyEverythingIsNoCrop", {0.01, 0.01, 0.97, 0.97}, std::nullopt},
        CropCase{"OnlyOneSideWideIsACrop", {0, 0, 1, 0.5}, CropRect{0, 0, 1, 0.5}},
        // The origin is clamped into the source and the lower bound wins at the far edge.
        CropCase{"OutsideTheSource", {1.2, -0.5, 0.3, 0.3}, CropRect{1, 0, 0.05, 0.3}},
        CropCase{"NotANumber", {NAN, 0.5, NAN, 0.2}, CropRect{0, 0.5, 0.05, 0.2}},
        CropCase{"TooLargeForItsOrigin", {0.6, 0.1, 0.9, 0.5}, CropRect{0.6, 0.1, 0.4, 0.5}}),
    [](const auto& info) { return info.param.name; });

TEST(CaptureRules, MaxSideIsClamped) {
  EXPECT_EQ(clampMaxSide(100), 640);
  EXPECT_EQ(clampMaxSide(5000), 3840);
  EXPECT_EQ(clampMaxSide(1920), 1920);
}

// The upper middle of the two round trips is 0.03, below the clean limit of 0.08.
QualityLadder::Window clean() {
  return {{0.02, 0.03}, 60, 0, 0};
}
// The median of 0.4 alone makes it bad, being over 0.25; nothing is dropped.
QualityLadder::Window bad() {
  return {{0.3, 0.4, 0.5}, 60, 0, 0};
}
// A median of 0.1 falls between the clean limit of 0.08 and the bad limit of 0.25.
QualityLadder::Window middling() {
  return {{0.1}, 60, 0, 0};
}

TEST(QualityLadderTest, StepsDownAtOnceAndUpAfterFourCleanWindows) {
  QualityLadder ladder;
  // 7 of 20 dropped (35 %) is bad by itself.
  EXPECT_TRUE(ladder.judge({{}, 20, 7, 0}).moved);
  // The second bad window moves again without any waiting time, from rung 1 to rung 2.
  EXPECT_TRUE(ladder.judge(bad()).moved);
  EXPECT_EQ(ladder.level(), 2);

  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ladder.judge(clean()).moved);
  // A window neither bad nor clean starts the count again.
  EXPECT_FALSE(ladder.judge(middling()).moved);
  // Six clean windows have now passed on this rung, but no four in a row.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ladder.judge(clean()).moved);
  EXPECT_EQ(ladder.level(), 2);
  EXPECT_TRUE(ladder.judge(clean()).moved);
  EXPECT_EQ(ladder.level(), 1);
}

TEST(QualityLadderTest, JudgesEachFigure) {
  struct Case {
    const char* name;
    QualityLadder::Window window;
    bool movesDown;
  };
  // The figures a case isn't about are left empty or zero, so that one figure decides. The values
  // sit close to the limits: 0.26 over 0.25, 0.51 over 0.5, and 10 of 19 frames, a ratio that
  // would be bad from 20 frames on.
  for (const auto& c : {
           Case{"slow median", {{0.01, 0.26, 0.3}, 0, 0, 0}, true},
           Case{"even count takes the upper middle", {{0.01, 0.3}, 0, 0, 0}, true},
           Case{"phone behind", {{}, 0, 0, 0.51}, true},
           Case{"too few frames for a drop ratio", {{}, 19, 10, 0}, false},
           Case{"a third dropped", {{}, 30, 10, 0}, true},
       }) {
    // Starts on rung 0 for each case, where no step up is possible: `moved` can only mean a step
    // down.
    QualityLadder ladder;
    EXPECT_EQ(ladder.judge(c.window).moved, c.movesDown) << c.name;
  }
}

TEST(QualityLadderTest, StaysOnTheLastRungAndCountsItsCleanFiguresThere) {
  QualityLadder ladder;
  // Three windows reach the last rung. The other two can't move it and aren't clean either, so the
  // count of clean windows is still 0 afterwards.
  for (int i = 0; i < 5; ++i) ladder.judge(bad());
  EXPECT_EQ(ladder.level(), 3);
  // Behind the phone (bad) but with clean figures of its own: counted as clean on the last rung.
  QualityLadder::Window behindButClean{{}, 60, 0, 0.9};
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ladder.judge(behindButClean).moved);
  EXPECT_TRUE(ladder.judge(behindButClean).moved);
  EXPECT_EQ(ladder.level(), 2);
}

TEST(QualityLadderTest, DescribesTheMove) {
  QualityLadder ladder;
  // The median is 0.31, over the limit, so the ladder steps to rung 1 before describe reads it. 13
  // of 40 is 32.5 %, printed as 32.
  auto judgement = ladder.judge({{0.2999, 0.31, 0.4}, 40, 13, 0.1239});
  EXPECT_EQ(ladder.describe(judgement, 0.1239),
            "quality 1 (rtt 310 ms, behind 123 ms, dropped 32%)");
  QualityLadder quiet;
  // The inner judge call finishes before describe runs, hence rung 1 in the text. A missing median
  // prints as 0 ms.
  EXPECT_EQ(quiet.describe(quiet.judge({{}, 0, 0, 0.6}), 0.6),
            "quality 1 (rtt 0 ms, behind 600 ms, dropped 0%)");
}

TEST(CaptureRules, GapStatistics) {
  EXPECT_EQ(gapStats({}).count, 0);
  auto one = gapStats({5.0});
  EXPECT_EQ(std::tie(one.count, one.p95, one.max), std::make_tuple(0, 0, 0));
  // Gaps of 7.8, 15.6 and 1.9 ms (times exact in binary); p95 is the gap at index (3 - 1) * 0.95.
  auto three = gapStats({0, 0.0078125, 0.0234375, 0.025390625});
  EXPECT_EQ(std::tie(three.count, three.p95, three.max), std::make_tuple(3, 7, 15));
}

TEST(CaptureRules, PointerPositionAndVisibility) {
  // Starting at (100, 50), the point (600, 300) gives 500 / 1000 and 250 / 500, the middle.
  platform::capture::Rect captured{100, 50, 1000, 500};
  struct Case {
    Point global;
    std::optional<CropRect> crop;
    Point fraction;
    bool visible;
  };
  for (const auto& c : {
           Case{{600, 300}, std::nullopt, {0.5, 0.5}, true},
           Case{{1100, 550}, std::nullopt, {1, 1}, true},           // right and bottom edge
           Case{{1100.6, 300}, std::nullopt, {1.001, 0.5}, false},  // 1.0006 rounds up
           Case{{99.6, 300}, std::nullopt, {0, 0.5}, true},         // -0.0004 rounds to 0
           Case{{350, 175}, CropRect{0.25, 0.25, 0.5, 0.5}, {0, 0}, true},
           Case{{300, 300}, CropRect{0.5, 0, 0.5, 1}, {-0.6, 0.5}, false},
       }) {
    Point fraction = pointerFraction(c.global, captured, c.crop);
    EXPECT_DOUBLE_EQ(fraction.x, c.fraction.x) << c.global.x << "," << c.global.y;
    EXPECT_DOUBLE_EQ(fraction.y, c.fraction.y);
    // Visibility is judged after rounding, so a pointer 0.4 points left of the edge still counts
    // as inside.
    EXPECT_EQ(pointerVisible(fraction), c.visible);
  }
}

}  // namespace
}  // namespace tavlo
