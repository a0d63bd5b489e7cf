#include "common/json.h"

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
  for (const char* text : {"", "[1]", "3", "{\"a\":", "null"}) {
    EXPECT_EQ(json_object_or_empty<nlohmann::json>(text), nlohmann::json::object()) << text;
  }
  auto body = json_object_or_empty<nlohmann::ordered_json>(R"({"b":1,"a":2})");
  EXPECT_EQ(body.dump(), R"({"b":1,"a":2})");
}

}  // namespace
}  // namespace tavlo
