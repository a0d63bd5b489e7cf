/*
 * Checks how VazMessageFilter splits output, first through a table of cases and then at the size
 * cap. Each case feeds its pieces to one filter made for nonce 42, then compares the joined
 * output, the messages and what is left in held().
 */
#include "Mac/Terminal/Backends/VazMessageFilter.h"

#include <gtest/gtest.h>

#include "common/json.h"

namespace tavlo {
namespace {

using Json = nlohmann::json;

// The marker and the end are spelled out here rather than taken from the filter's constants, so a
// change to either makes cases fail.
std::string message(std::string_view nonce, std::string_view body) {
  return "\x1b_vaz1;" + std::string(nonce) + ";" + std::string(body) + "\x1b\\";
}

// Pieces fed in order, and what must come out of them all together.
struct FilterCase {
  const char* name;
  std::vector<std::string> pieces;
  std::string output;
  std::vector<Json> messages;
  // What the filter still keeps after the last piece; bytes missing from the output have to show
  // up here.
  std::string held;
};
class VazFilter : public ::testing::TestWithParam<FilterCase> {};
TEST_P(VazFilter, PassesOutputAndTakesMessages) {
  VazMessageFilter filter("42");
  std::string output;
  std::vector<Json> messages;
  for (const auto& piece : GetParam().pieces) {
    auto result = filter.process(piece);
    // Joined over the pieces, so a case doesn't say which piece released a byte.
    output += result.output;
    messages.insert(messages.end(), result.messages.begin(), result.messages.end());
  }
  EXPECT_EQ(output, GetParam().output);
  EXPECT_EQ(messages, GetParam().messages);
  EXPECT_EQ(filter.held(), GetParam().held);
}

const std::string kResize = message("42", R"({"type":"resize","owner":"me"})");
const std::string kExit = message("42", R"({"type":"child_exited","exit_code":2})");
// An object one level deeper than JSON from outside may nest.
const std::string kTooDeep = message(
    "42", "{\"a\":" + std::string(kJsonDepthLimit, '[') + std::string(kJsonDepthLimit, ']') + "}");

// The nonce is compared as text: 042 isn't 42, though the numbers are equal. A refused message is
// expected back byte for byte.
INSTANTIATE_TEST_SUITE_P(
    All, VazFilter,
    ::testing::Values(
        FilterCase{"PlainOutput", {"hello\r\n"}, "hello\r\n", {}, ""},
        FilterCase{"StartOfTheMarkerIsHeld", {"ab\x1b_va"}, "ab", {}, "\x1b_va"},
        FilterCase{"HeldMarkerCompletes",
                   {"ab\x1b_va", "z1;42;{\"type\":\"resize\"}\x1b\\cd"},
                   "abcd",
                   {Json{{"type", "resize"}}},
                   ""},
        FilterCase{"LoneEscapeThenOther",
                   {"x\x1b", "A"},
                   "x\x1b"
                   "A",
                   {},
                   ""},
        FilterCase{"UnderscoreAloneIsNotHeld", {"x_"}, "x_", {}, ""},
        FilterCase{"TwoMessagesAmongText",
                   {"a" + kResize + "b" + kExit + "c"},
                   "abc",
                   {Json{{"type", "resize"}, {"owner", "me"}},
                    Json{{"type", "child_exited"}, {"exit_code", 2}}},
                   ""},
        FilterCase{"AnotherNonceGoesOut", {message("042", "{}")}, message("042", "{}"), {}, ""},
        FilterCase{"AnArrayGoesOut", {message("42", "[1]")}, message("42", "[1]"), {}, ""},
        FilterCase{"InvalidJsonGoesOut", {message("42", "{")}, message("42", "{"), {}, ""},
        FilterCase{"TooDeepJsonGoesOut", {kTooDeep}, kTooDeep, {}, ""},
        FilterCase{"NoSemicolonGoesOut", {"\x1b_vaz1;42\x1b\\"}, "\x1b_vaz1;42\x1b\\", {}, ""},
        FilterCase{"SplitOverThreePieces",
                   {"\x1b_vaz1;", "42;{\"type\":\"x\"}", "\x1b\\"},
                   "",
                   {Json{{"type", "x"}}},
                   ""}),
    [](const auto& info) { return info.param.name; });

TEST(VazFilterLimits, AnUnterminatedMessageIsHeldUpToTheCap) {
  std::string start = "\x1b_vaz1;42;";
  // Fills up to exactly kMaxHeld bytes, the start included, which is still held; one more byte
  // tips it over and everything comes out at once.
  std::string exact = start + std::string(VazMessageFilter::kMaxHeld - start.size(), 'x');
  VazMessageFilter filter("42");
  EXPECT_EQ(filter.process(exact).output, "");
  EXPECT_EQ(filter.held().size(), VazMessageFilter::kMaxHeld);
  auto over = filter.process("y");
  EXPECT_EQ(over.output, exact + "y");
  // Nothing stays behind, so the next piece is read afresh.
  EXPECT_EQ(filter.held(), "");
}

}  // namespace
}  // namespace tavlo
