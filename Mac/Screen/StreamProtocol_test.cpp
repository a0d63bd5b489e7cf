/*
 * Checks how JSON payloads become options, ids and crops, and how JSON is written back. A table of
 * payloads runs through `parseObject` and `parseOpen` as the parameterized test; the remaining
 * tests cover single functions at the edges of what they accept.
 */
#include "Mac/Screen/StreamProtocol.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlo::stream {
namespace {

using nlohmann::json;

struct OpenCase {
  const char* payload;
  int fps, kbps, maxSide;
  bool probes;
};

// GoogleTest finds this overload by argument-dependent lookup, so a failure shows the payload
// instead of the struct's raw bytes.
void PrintTo(const OpenCase& c, std::ostream* out) {
  *out << c.payload;
}

class OpenOptionsTest : public ::testing::TestWithParam<OpenCase> {};

TEST_P(OpenOptionsTest, DefaultsAndClamps) {
  auto object = parseObject(GetParam().payload);
  // A payload that is no object is read as an empty one, so the "not json" row expects the plain
  // defaults.
  OpenOptions options = parseOpen(object ? *object : json::object());
  EXPECT_EQ(options.fps, GetParam().fps);
  EXPECT_EQ(options.kbps, GetParam().kbps);
  EXPECT_EQ(options.maxSide, GetParam().maxSide);
  EXPECT_EQ(options.probes, GetParam().probes);
}

// 30.0 counts as a whole number; 30.5, "30" and true do not and give the defaults. The 64-bit
// extremes differ: the lowest signed value is still a number and clamps to 10, while
// 18446744073709551615 does not fit a signed 64-bit integer and falls back to 12000.
INSTANTIATE_TEST_SUITE_P(
    All, OpenOptionsTest,
    ::testing::Values(
        OpenCase{"{}", 60, 12000, 1920, false}, OpenCase{"not json", 60, 12000, 1920, false},
        OpenCase{R"({"fps":5,"kbps":100000,"maxSide":100})", 10, 60000, 640, false},
        OpenCase{R"({"fps":30.5})", 60, 12000, 1920, false},
        OpenCase{R"({"fps":30.0,"kbps":999,"maxSide":5000})", 30, 1000, 3840, false},
        OpenCase{R"({"fps":"30","kbps":true,"probes":1})", 60, 12000, 1920, false},
        OpenCase{R"({"fps":-9223372036854775808,"kbps":18446744073709551615,"probes":true})", 10,
                 12000, 1920, true},
        OpenCase{R"({"maxSide":1e300})", 60, 12000, 1920, false}),
    [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StreamProtocol, TargetIdsAreUnsigned32Bit) {
  auto object = parseObject(R"({"display":4294967295,"window":4294967296})");
  ASSERT_TRUE(object);
  // 4294967295 is the largest id; one more must give nothing, since narrowing it would yield 0.
  EXPECT_EQ(parseOpen(*object).display, 4294967295u);
  EXPECT_EQ(parseOpen(*object).window, std::nullopt);
  EXPECT_EQ(idAt(*parseObject(R"({"w":-1})"), "w"), std::nullopt);
  EXPECT_EQ(idAt(*parseObject(R"({"w":7.5})"), "w"), std::nullopt);
}

TEST(StreamProtocol, CropNeedsExactlyFourNumbers) {
  auto crop = parseCrop(*parseObject(R"({"crop":[0.1,0.2,0.5,0.25]})"));
  ASSERT_TRUE(crop);
  EXPECT_DOUBLE_EQ(crop->x, 0.1);
  EXPECT_DOUBLE_EQ(crop->y, 0.2);
  EXPECT_DOUBLE_EQ(crop->width, 0.5);
  EXPECT_DOUBLE_EQ(crop->height, 0.25);
  // In turn: too few numbers, too many, a string among them, no array, and no key at all.
  for (const char* whole : {R"({"crop":[0.1,0.1,0.5]})", R"({"crop":[0.1,0.1,0.5,0.5,0.5]})",
                            R"({"crop":[0.1,"0.1",0.5,0.5]})", R"({"crop":null})", "{}"})
    EXPECT_FALSE(parseCrop(*parseObject(whole))) << whole;
}

TEST(StreamProtocol, OnlyObjectsCountAsPayloads) {
  // Valid JSON of another kind is refused just like text that does not parse.
  for (const char* none : {"", "[1,2]", "\"text\"", "42", "{", "\x01\x02\x03"})
    EXPECT_FALSE(parseObject(none)) << none;
  EXPECT_TRUE(parseObject(R"({"a":1})"));
}

TEST(StreamProtocol, UnwritableJsonBecomesTheEmptyPayload) {
  // The byte 0xff cannot occur in UTF-8, so `dump` throws and `writeJson` catches it.
  EXPECT_EQ(writeJson({{"message", std::string("bad \xff byte")}}), "");
  EXPECT_EQ(writeJson({{"code", "paused"}}), R"({"code":"paused"})");
}

}  // namespace
}  // namespace tavlo::stream
