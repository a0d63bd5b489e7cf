/*
 * Checks the argument lists and the output readers as plain functions first, then runs
 * `Monitors::bd` against a fake tool. The fake is steered through environment variables: the
 * fixture sets the tool directory and the call log, each test adds the output, exit status or hang
 * it wants, and the destructor clears them all. The log file shows which arguments reached the
 * tool.
 */
#include "Mac/Monitors/BetterDisplay.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "Mac/Monitors/Monitors.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using Args = std::vector<std::string>;
using namespace std::chrono_literals;

TEST(BetterDisplayTest, ArgumentListsNameTheMonitorByItsMatchText) {
  EXPECT_EQ(BetterDisplay::getInput("ZENTA U27Q"),
            (Args{"get", "-nameLike=ZENTA U27Q", "-ddc", "-vcp=inputSelect"}));
  EXPECT_EQ(BetterDisplay::setInput("ZENTA U27Q", 17),
            (Args{"set", "-nameLike=ZENTA U27Q", "-ddc", "-vcp=inputSelect", "-value=17"}));
  EXPECT_EQ(BetterDisplay::getLevel("A", "volume"), (Args{"get", "-nameLike=A", "-volume"}));
  EXPECT_EQ(BetterDisplay::setLevel("A", "brightness", 0.5),
            (Args{"set", "-nameLike=A", "-brightness=0.500"}));
  // The whole number 1 still travels with its three decimals.
  EXPECT_EQ(BetterDisplay::setLevel("A", "volume", 1),
            (Args{"set", "-nameLike=A", "-volume=1.000"}));
  EXPECT_EQ(BetterDisplay::getPower("A"), (Args{"get", "-nameLike=A", "-hardwareBacklight"}));
  EXPECT_EQ(BetterDisplay::setPower("A", false),
            (Args{"set", "-nameLike=A", "-hardwareBacklight=off"}));
}

// The table pairs raw output with the expected code. The rejected rows cover an empty text, a
// leftover after the number, a double sign, a word and a value too large for 64 bits.
TEST(BetterDisplayTest, ReadsInputCodesLevelsAndPowerStrictly) {
  struct InputCase {
    const char* output;
    std::optional<int> code;
  };
  for (auto [output, code] : std::vector<InputCase>{{"4367", 0x0F},  // 0x110F: the low byte
                                                    {"17", 17},
                                                    {"+17", 17},
                                                    {"-1", 0xFF},
                                                    {"", std::nullopt},
                                                    {"17.0", std::nullopt},
                                                    {"+-17", std::nullopt},
                                                    {"HDMI", std::nullopt},
                                                    {"99999999999999999999", std::nullopt}}) {
    // Printing the output names the row that failed, since all rows share this line.
    EXPECT_EQ(BetterDisplay::inputCode(output), code) << output;
  }
  EXPECT_EQ(BetterDisplay::level("0.25"), 0.25);
  EXPECT_EQ(BetterDisplay::level("+1"), 1.0);
  EXPECT_EQ(BetterDisplay::level("half"), std::nullopt);
  // std::from_chars accepts this text, so only the finite check turns it away.
  EXPECT_EQ(BetterDisplay::level("nan"), std::nullopt);
  EXPECT_EQ(BetterDisplay::power("on"), true);
  EXPECT_EQ(BetterDisplay::power("off"), false);
  EXPECT_EQ(BetterDisplay::power("On"), std::nullopt);
}

// Runs of the fake tool in tests/fixtures/betterdisplay.
class BetterDisplayRunTest : public ::testing::Test {
 protected:
  // The variables must be in place before a test body calls `bd`. The last argument of 1 replaces
  // a value already in the environment.
  BetterDisplayRunTest() {
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/betterdisplay", 1);
    ::setenv("BETTERDISPLAY_LOG", calls_.c_str(), 1);
  }
  // The environment belongs to the whole process, so a hang or a failing status left behind would
  // reach the tests that run later. This includes the variables set only in test bodies.
  ~BetterDisplayRunTest() override {
    for (const char* name : {"TAVLO_TOOLS_DIR", "BETTERDISPLAY_LOG", "BETTERDISPLAY_OUTPUT",
                             "BETTERDISPLAY_STATUS", "BETTERDISPLAY_HANG"}) {
      ::unsetenv(name);
    }
  }
  std::string calls() const { return testing::readText(calls_); }

  // Must stay above `calls_`: members are initialised in order of declaration, and `calls_` asks
  // this directory for its path.
  testing::TempDir dir_;
  std::string calls_ = dir_.path() + "/calls";
};

TEST_F(BetterDisplayRunTest, GivesTheTrimmedOutputOfASuccessfulRunOnly) {
  ::setenv("BETTERDISPLAY_OUTPUT", "  on\\n", 1);
  // The variable holds two leading spaces and an escaped line end, and neither may reach the
  // caller.
  EXPECT_EQ(Monitors::bd(BetterDisplay::getPower("ZENTA U27Q")), "on");
  // The log joins the arguments with spaces, so the space inside the name looks like a separator
  // here; the exact list is checked by the tests above.
  EXPECT_EQ(calls(), "get -nameLike=ZENTA U27Q -hardwareBacklight\n");

  ::setenv("BETTERDISPLAY_OUTPUT", "", 1);
  EXPECT_EQ(Monitors::bd({"set"}), "");  // empty but present

  ::setenv("BETTERDISPLAY_OUTPUT", "4367", 1);
  ::setenv("BETTERDISPLAY_STATUS", "1", 1);
  EXPECT_EQ(Monitors::bd({"get"}), std::nullopt);  // a value, but a failed run
}

// The hanging run has a valid output of 17 set, so an absent result comes from the time limit and
// not from a lack of output. The second half points the tool directory at one that holds no tool.
TEST_F(BetterDisplayRunTest, CountsAHungRunAsNothingAndAMissingToolAsNothing) {
  ::setenv("BETTERDISPLAY_HANG", "1", 1);
  ::setenv("BETTERDISPLAY_OUTPUT", "17", 1);
  // Without the limit this run would outlast the test's own time-out.
  EXPECT_EQ(Monitors::bd(BetterDisplay::getInput("A"), 200ms), std::nullopt);

  ::setenv("TAVLO_TOOLS_DIR", dir_.path().c_str(), 1);  // no tool there, nor in /Applications
  EXPECT_EQ(Monitors::bd({"get"}), std::nullopt);
}

}  // namespace
}  // namespace tavlo
