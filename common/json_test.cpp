/*
 * Tests the exception-free JSON helpers on both nlohmann document types. The first tests cover
 * 64-bit integers, the fallback to an empty object and the nesting limit, with a helper that
 * builds documents of an exact depth. The later ones run the typed member readers against a table
 * of values, then check range bounds, documents that are not objects and ordered documents.
 */
#include "common/json.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlo {
namespace {

TEST(Json, ReadsOnlyWholeNumbersWithinSigned64Bits) {
  struct Case {
    const char* text;
    bool read;
    int64_t value;
  };
  for (auto c :
       {Case{"0", true, 0}, Case{"-42", true, -42}, Case{"9223372036854775807", true, INT64_MAX},
        Case{"-9223372036854775808", true, INT64_MIN}, Case{"9223372036854775808", false, 7},
        Case{"1.5", false, 7}, Case{"1e3", false, 7}, Case{"\"5\"", false, 7},
        Case{"true", false, 7}, Case{"null", false, 7}}) {
    // No accepted row expects 7, so finding it afterwards shows that a refused value left `out`
    // untouched.
    int64_t out = 7;
    for (bool ordered : {false, true}) {
      bool read = ordered ? read_json_int64(nlohmann::ordered_json::parse(c.text), out)
                          : read_json_int64(nlohmann::json::parse(c.text), out);
      EXPECT_EQ(read, c.read) << c.text;
      EXPECT_EQ(out, c.value) << c.text;
    }
  }
}

TEST(Json, AnythingButAnObjectIsAnEmptyObject) {
  // The empty and the cut-off text fail to parse, while the other three parse to an array, a
  // number and null; both routes must end in the same empty object.
  for (const char* text : {"", "[1]", "3", "{\"a\":", "null"}) {
    EXPECT_EQ(json_object_or_empty<nlohmann::json>(text), nlohmann::json::object()) << text;
  }
  // Keeping "b" before "a" needs ordered_json, since plain nlohmann::json sorts its keys.
  auto body = json_object_or_empty<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  EXPECT_EQ(body.dump(), R"({"b":1,"a":2})");
}

// Wraps `inner` in `depth` levels, objects at even positions and arrays at odd ones: nested(2)
// gives {"a":[0]}.
std::string nested(std::size_t depth, std::string_view inner = "0") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += i % 2 ? "[" : "{\"a\":";
  text += inner;
  // Runs backwards so that each closing bracket matches its opener. The test comes before the
  // decrement, so a depth of 0 ends at once instead of wrapping the unsigned index.
  for (std::size_t i = depth; i-- > 0;) text += i % 2 ? "]" : "}";
  return text;
}

TEST(Json, ReadsDocumentsUpToTheDepthLimitAndRefusesDeeperOnes) {
  struct Case {
    std::string text;
    bool parses;
  };
  // As JSON this is one string holding five opening brackets and an escaped quote. Were those
  // brackets counted, the row with 256 real levels would reach 261 and be refused.
  const std::string quoted_brackets = "\"[[[{{\\\"\"";
  for (const auto& c : std::vector<Case>{
           {nested(kJsonDepthLimit), true},
           {nested(kJsonDepthLimit + 1), false},
           {nested(100'000), false},
           {std::string(200'000, '['), false},
           {std::string(200'000, '{'), false},
           // Brackets inside strings, escaped quotes included, are not nesting.
           {nested(kJsonDepthLimit, quoted_brackets), true},
           {"{\"a\":\"" + std::string(100'000, '[') + "\"}", true},
           // Closing brackets do not buy depth back below zero.
           {std::string(1000, ']') + nested(kJsonDepthLimit + 1), false},
       }) {
    auto document = parse_json<nlohmann::json>(c.text);
    EXPECT_EQ(!document.is_discarded(), c.parses) << c.text.substr(0, 40);
    // The scan alone must give the same answer as the parse, because each refused row here is too
    // deep and not merely malformed.
    EXPECT_EQ(json_depth_within(c.text), c.parses) << c.text.substr(0, 40);
    // Copying and writing the result are safe whatever came in.
    nlohmann::json copy = json_object_or_empty<nlohmann::json>(c.text);
    EXPECT_EQ(copy.is_object(), true);
    // Each accepted row is an object with the member "a", so the copy is empty exactly when the
    // text was refused.
    EXPECT_EQ(copy.empty(), !c.parses);
    (void)copy.dump();
  }
}

// One member of each kind, read by every reader: a reader gives its value only for its own kind.
TEST(JsonMembers, EachReaderTakesOnlyItsOwnKind) {
  // "big" is the largest unsigned 64-bit value, so it reads as a number but fits no signed reader.
  // "float" and "huge" are stored as floating point, and only the first of them converts to a
  // whole number.
  auto object = nlohmann::json::parse(R"({
    "text": "hi", "yes": true, "whole": 30, "float": 30.0, "half": 2.5, "big": 18446744073709551615,
    "negative": -4, "huge": 1e300, "null": null, "list": [1], "inner": {"a": 1}})");
  struct Row {
    const char* key;
    std::optional<std::string> text;
    std::optional<bool> flag;
    std::optional<double> number;
    std::optional<int64_t> int64;
    std::optional<int64_t> whole;
    bool is_object;
    bool is_array;
  };
  // Empty braces mean that the reader must give nothing. A null member and a missing one expect
  // the same in every column.
  const Row rows[] = {
      {"text", "hi", {}, {}, {}, {}, false, false},
      {"yes", {}, true, {}, {}, {}, false, false},
      {"whole", {}, {}, 30.0, 30, 30, false, false},
      {"float", {}, {}, 30.0, {}, 30, false, false},
      {"half", {}, {}, 2.5, {}, {}, false, false},
      {"big", {}, {}, 18446744073709551615.0, {}, {}, false, false},
      {"negative", {}, {}, -4.0, -4, -4, false, false},
      {"huge", {}, {}, 1e300, {}, {}, false, false},
      {"null", {}, {}, {}, {}, {}, false, false},
      {"list", {}, {}, {}, {}, {}, false, true},
      {"inner", {}, {}, {}, {}, {}, true, false},
      {"missing", {}, {}, {}, {}, {}, false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(json_string(object, row.key), row.text) << row.key;
    EXPECT_EQ(json_bool(object, row.key), row.flag) << row.key;
    EXPECT_EQ(json_number(object, row.key), row.number) << row.key;
    EXPECT_EQ(json_int64(object, row.key), row.int64) << row.key;
    EXPECT_EQ(json_whole_number(object, row.key), row.whole) << row.key;
    EXPECT_EQ(json_object(object, row.key) != nullptr, row.is_object) << row.key;
    EXPECT_EQ(json_array(object, row.key) != nullptr, row.is_array) << row.key;
  }
}

TEST(JsonMembers, RangesAndNonObjectsAndOrderedDocuments) {
  auto object = nlohmann::json::parse(R"({"n": 10, "f": 10.0, "m": -1})");
  // Both bounds are inclusive: 10 passes as the upper bound here and, written 10.0, as the lower
  // bound in the next check.
  EXPECT_EQ(json_int_in(object, "n", 0, 10), 10);
  EXPECT_EQ(json_int_in(object, "f", 10, 20), 10);
  EXPECT_EQ(json_int_in(object, "n", 11, 20), std::nullopt);
  EXPECT_EQ(json_int_in(object, "m", 0, 20), std::nullopt);
  // None of these is an object, so the member lookup must give null before it searches for a key;
  // the typed readers rely on that.
  for (const char* text : {"[1]", "\"n\"", "null", "3"}) {
    auto other = nlohmann::json::parse(text);
    EXPECT_EQ(json_member(other, "n"), nullptr) << text;
    EXPECT_EQ(json_string(other, "n"), std::nullopt) << text;
  }
  auto ordered = nlohmann::ordered_json::parse(R"({"b": "x", "a": 2})");
  EXPECT_EQ(json_string(ordered, "b"), "x");
  // The key is a std::string here and a literal above; both convert to the string_view the readers
  // take.
  EXPECT_EQ(json_int64(ordered, std::string("a")), 2);
}

}  // namespace
}  // namespace tavlo
