#include "Mac/Away/SavedPlaces.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using platform::Plist;

// Screens left of and above the main one lie at negative places; they are saved as signed whole
// numbers and read back as written, through the stored preferences.
TEST(SavedPlaces, CoordinatesComeBackSignedFromTheStoredState) {
  testing::TempHome home;
  auto& defaults = platform::Defaults::standard();
  struct Case {
    double written;
    std::optional<double> read;
    const char* stored;
  };
  for (const auto& c :
       {Case{-1920, -1920, "<integer>-1920</integer>"},
        Case{-1080.4, -1080, "<integer>-1080</integer>"}, Case{-0.5, -1, "<integer>-1</integer>"},
        Case{0, 0, "<integer>0</integer>"}, Case{5120, 5120, "<integer>5120</integer>"},
        // Beyond what a screen can be placed at: saved, but never applied.
        Case{-1e10, std::nullopt, "<integer>-10000000000</integer>"}}) {
    ASSERT_TRUE(
        defaults.set("dellAway.state", Plist::dictionary({{"x", savedCoordinate(c.written)}})));
    auto state = defaults.object("dellAway.state");
    ASSERT_TRUE(state);
    EXPECT_NE(state->xml().find(c.stored), std::string::npos) << state->xml();
    EXPECT_EQ(savedCoordinateValue(state->get("x")), c.read) << c.written;
  }
  // A place missing or of another type counts as 0, as in a state from before it was saved.
  EXPECT_EQ(savedCoordinateValue(std::nullopt), 0);
  EXPECT_EQ(savedCoordinateValue(Plist::string("-1920")), 0);
}

}  // namespace
}  // namespace tavlo
