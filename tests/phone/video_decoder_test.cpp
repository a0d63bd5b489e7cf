/*
 * Checks the three payload parsers on hand-written bytes, good and malformed; no decoder is
 * involved.
 */
#include "tests/phone/video_decoder.h"

#include <gtest/gtest.h>

namespace tavlo::phone {
namespace {

using namespace std::string_literals;

TEST(VideoMessages, LengthPrefixedUnitsBecomeAnnexB) {
  EXPECT_EQ(lengthPrefixedToAnnexB("\0\0\0\2ab\0\0\0\1c"s), "\0\0\0\1ab\0\0\0\1c"s);
  EXPECT_EQ(lengthPrefixedToAnnexB(""), "");
  // Cut short, a zero length, a length beyond the end: refused rather than read past the end.
  for (const auto& bad : {"\0\0\0"s, "\0\0\0\0"s, "\0\0\0\3ab"s, "\0\0\0\1a\0\0"s}) {
    EXPECT_FALSE(lengthPrefixedToAnnexB(bad)) << testing::PrintToString(bad);
  }
}

TEST(VideoMessages, ConfigAndSampleLayouts) {
  // Held in a named string because the returned views point into it.
  const auto config = "\2\0\0\0\1A\0\0\0\2BC"s;
  auto sets = parseVideoConfig(config);
  ASSERT_TRUE(sets);
  EXPECT_EQ(*sets, (std::vector<std::string_view>{"A", "BC"}));
  // In order: no count byte, a second set missing, a byte left over, a length of 5 with two bytes
  // there.
  for (const auto& bad : {""s, "\2\0\0\0\1A"s, "\1\0\0\0\1AB"s, "\1\0\0\0\5AB"s}) {
    EXPECT_FALSE(parseVideoConfig(bad)) << testing::PrintToString(bad);
  }

  const auto frame = "\1\x3f\xf8\0\0\0\0\0\0xyz"s;
  auto sample = parseVideoSample(frame);
  ASSERT_TRUE(sample);
  EXPECT_TRUE(sample->key);
  EXPECT_EQ(sample->time, 1.5);
  EXPECT_EQ(sample->nals, "xyz");
  // Too short for the time, then a key byte that is neither 0 nor 1.
  EXPECT_FALSE(parseVideoSample("\1\x3f\xf8"s));
  EXPECT_FALSE(parseVideoSample("\2\0\0\0\0\0\0\0\0"s));
}

}  // namespace
}  // namespace tavlo::phone
