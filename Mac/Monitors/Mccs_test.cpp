/*
 * Exercises the four static functions of Mccs on literal strings. A parameterised table runs
 * parse() over whole capability strings, good and malformed, and compares presence, codes and
 * inputs; plain tests then check section(), matching() and friendlyName() directly. The expected
 * values also record the reader's leniency towards odd spacing, signs and overlong codes.
 */
#include "Mac/Monitors/Mccs.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tavlo {
namespace {

struct ParseCase {
  const char* text;
  bool present;
  std::set<uint8_t> codes;
  std::vector<int> inputs;
};

class MccsParse : public ::testing::TestWithParam<ParseCase> {};

// An absent result ends the test early, since there is nothing to dereference; the ASSERT before
// it has already settled whether absence was expected.
TEST_P(MccsParse, ReadsTheCodesAndInputsOfTheVcpSection) {
  auto parsed = Mccs::parse(GetParam().text);
  ASSERT_EQ(parsed.has_value(), GetParam().present) << GetParam().text;
  if (!parsed) return;
  EXPECT_EQ(parsed->codes, GetParam().codes) << GetParam().text;
  EXPECT_EQ(parsed->inputs, GetParam().inputs) << GetParam().text;
}

// Codes are hexadecimal, so 0F 11 12 after 60 gives 15, 17, 18. Codes too big for a byte keep
// their low eight bits: 100 becomes 0x00 and 1FF becomes 0xFF. A list belongs to its code only
// when it touches it, so "14 (05 08)" yields three codes. When 60 appears repeatedly, the last
// list wins and a bare 60 does not clear it.
INSTANTIATE_TEST_SUITE_P(
    All, MccsParse,
    ::testing::Values(
        ParseCase{"(prot(monitor)type(lcd)model(XY27)vcp(02 10 12 14(05 08) 60(0F 11 12) 62 "
                  "D6(01 04))mccs_ver(2.2))",
                  true,
                  {0x02, 0x10, 0x12, 0x14, 0x60, 0x62, 0xD6},
                  {15, 17, 18}},
        ParseCase{"(prot(monitor)type(lcd))", false, {}, {}},
        ParseCase{"vcp (10)", false, {}, {}},           // the name must touch its parenthesis
        ParseCase{"(vcp(10 12 60(0F)", false, {}, {}},  // never closed
        ParseCase{"VCP(10)", true, {0x10}, {}}, ParseCase{"vcp()", true, {}, {}},
        ParseCase{"vcp(60(0F,11))", true, {0x60}, {}},
        ParseCase{"vcp(60( 0F  11 ))", true, {0x60}, {15, 17}},
        ParseCase{"vcp(60(0F 11) 60(1B) 60)", true, {0x60}, {27}},
        ParseCase{"vcp(60(-1 +0F zz))", true, {0x60}, {-1, 15}},
        ParseCase{"vcp(100)", true, {0x00}, {}}, ParseCase{"vcp(1FF)", true, {0xFF}, {}},
        ParseCase{"vcp(14 (05 08))", true, {0x14, 0x05, 0x08}, {}},
        ParseCase{"vcp(10(05) 12)", true, {0x10, 0x12}, {}}));

TEST(MccsTest, FindsSectionsAndTheirClosingParentheses) {
  EXPECT_EQ(Mccs::section("model", "(type(lcd)model(XY27)vcp(10))"), "XY27");
  EXPECT_EQ(Mccs::section("vcp", "(vcp(10 14(05)) x)"), "10 14(05)");
  EXPECT_EQ(Mccs::section("vcp", "vcp(10"), std::nullopt);
  // Positions count from zero and nesting is respected: from 0 the inner pair is passed over and
  // the match is at 6, while from 2 it is the inner close at 4.
  EXPECT_EQ(Mccs::matching("(a(b)c)", 0), 6u);
  EXPECT_EQ(Mccs::matching("(a(b)c)", 2), 4u);
  EXPECT_EQ(Mccs::matching(")(a)", 0), std::nullopt);  // a stray close spoils the rest
  EXPECT_EQ(Mccs::matching("(a", 0), std::nullopt);
}

TEST(MccsTest, FriendlyNamesCapitaliseOnlyLongAllCapitalWords) {
  // Length decides: HDR and USB have three letters and stay, ABCD has four and changes. Runs of
  // spaces shrink to one and outer spaces go.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ZENTA U27Q", "Zenta U27Q"},
      {"AB HDR WFHD", "AB HDR Wfhd"},
      {"ABCD", "Abcd"},
      {"USB", "USB"},
      {"  ZENTA   U27Q ", "Zenta U27Q"},
      {"   ", ""},
      {"LG\tULTRAGEAR", "LG\tULTRAGEAR"},  // a tab stays inside its word
      {"Dell ÉCRAN", "Dell Écran"},
  };
  for (const auto& [name, friendly] : cases) {
    EXPECT_EQ(Mccs::friendlyName(name), friendly) << name;
  }
}

}  // namespace
}  // namespace tavlo
