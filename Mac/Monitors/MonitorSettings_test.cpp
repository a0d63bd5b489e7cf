/*
 * Checks the settings value through its public functions, first in memory with encode and decode,
 * then on disk with load and save in a temporary home folder. The sample monitor and the sample
 * document are valid, and tests change one piece of them, so that a failure points at that piece.
 * The parameterised suite shares a single body, which breaks a valid document and expects decode
 * to refuse it. The file tests also look at the log and at the copy kept beside an unreadable
 * file.
 */
#include "Mac/Monitors/MonitorSettings.h"

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using testing::readText;
using testing::TempHome;
using testing::writeText;

// The first input has a label that differs from its connector, the second has the same text in
// both, so both shapes go through the round trip. The default id is also the one the sample game
// mode names.
MonitorConfig sampleMonitor(std::string id = "zenta-u27q") {
  MonitorConfig monitor;
  monitor.id = std::move(id);
  monitor.match = "ZENTA U27Q";
  monitor.name = "Zenta U27Q";
  monitor.role = "Left";
  monitor.macInput = 15;
  monitor.inputs = {{15, "Mac", "DisplayPort"}, {17, "HDMI 1", "HDMI 1"}};
  monitor.brightness = true;
  monitor.volume = false;
  monitor.power = MonitorConfig::PowerControl::betterDisplay;
  monitor.enabled = true;
  return monitor;
}

// A whole document as the app writes it, for tests that break one piece of it.
json sampleDocument() {
  // Going through encode keeps the key names and types those of a real file. The takeover id
  // "left" names no monitor in the document, yet the document must decode, so decode does not
  // check ids against each other.
  return json::parse(
      MonitorSettings{{sampleMonitor()}, GameModeConfig{"zenta-u27q", 17, "Console", "left", true}}
          .encode());
}

TEST(MonitorSettingsTest, EncodesSortedKeysAndDecodesToTheSameValue) {
  MonitorSettings settings{{sampleMonitor(), sampleMonitor("other")},
                           GameModeConfig{"zenta-u27q", 17, "Console", std::nullopt, true}};
  std::string text = settings.encode();
  // Sorted keys, pretty-printed, no takeover when there is none.
  EXPECT_LT(text.find("\"gameMode\""), text.find("\"monitors\""));
  EXPECT_LT(text.find("\"brightness\""), text.find("\"enabled\""));
  EXPECT_NE(text.find("\n  "), std::string::npos);
  // The bare word is searched, without quotes or a value, so a takeover written as null would fail
  // here too.
  EXPECT_EQ(text.find("takeoverId"), std::string::npos);
  EXPECT_EQ(json::parse(text)["monitors"][0]["power"], "betterDisplay");

  auto decoded = MonitorSettings::decode(text);
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(*decoded, settings);

  // Without a game mode there is no gameMode key at all, not a null.
  settings.gameMode.reset();
  EXPECT_FALSE(json::parse(settings.encode()).contains("gameMode"));
  EXPECT_EQ(*MonitorSettings::decode(settings.encode()), settings);
}

// The text becomes the test's name, and the function edits the document in place.
struct BrokenDocument {
  const char* what;
  std::function<void(json&)> breakIt;
};

// Holds no state of its own; it only ties the suite to its parameter type.
class MonitorSettingsDecodeTest : public ::testing::TestWithParam<BrokenDocument> {};

// One bad piece anywhere refuses the whole document.
TEST_P(MonitorSettingsDecodeTest, RefusesTheWholeDocument) {
  json document = sampleDocument();
  // The document must decode before it is broken, otherwise a refusal afterwards would prove
  // nothing about the broken piece.
  ASSERT_TRUE(MonitorSettings::decode(document.dump()));
  GetParam().breakIt(document);
  EXPECT_FALSE(MonitorSettings::decode(document.dump()));
}

// The cases show that decode neither fills in nor converts: a missing "enabled" is refused
// although the struct defaults to true, the text "17" is not read as 17, and 15.5 is not cut to
// 15.
INSTANTIATE_TEST_SUITE_P(
    All, MonitorSettingsDecodeTest,
    ::testing::Values(
        BrokenDocument{"no enabled", [](json& d) { d["monitors"][0].erase("enabled"); }},
        BrokenDocument{"unknown power", [](json& d) { d["monitors"][0]["power"] = "dcc"; }},
        BrokenDocument{"fenceMouse missing", [](json& d) { d["gameMode"].erase("fenceMouse"); }},
        BrokenDocument{"code as text",
                       [](json& d) { d["monitors"][0]["inputs"][1]["code"] = "17"; }},
        BrokenDocument{"input without connector",
                       [](json& d) { d["monitors"][0]["inputs"][0].erase("connector"); }},
        BrokenDocument{"fractional macInput", [](json& d) { d["monitors"][0]["macInput"] = 15.5; }},
        BrokenDocument{"takeover not text", [](json& d) { d["gameMode"]["takeoverId"] = 3; }},
        BrokenDocument{"no monitors", [](json& d) { d.erase("monitors"); }},
        BrokenDocument{"monitor not an object", [](json& d) { d["monitors"].push_back(1); }}),
    [](const auto& info) {
      std::string name = info.param.what;
      // Test names may hold only letters, digits and underscores, so "no enabled" becomes
      // "no_enabled". The cast matters because isalnum is undefined for a negative char.
      for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(MonitorSettingsTest, IgnoresUnknownKeysAndReadsAGameModeWithoutTakeover) {
  json document = sampleDocument();
  // The takeover is the one optional key of the game mode; removing it must give an empty
  // optional, not a refusal.
  document["gameMode"].erase("takeoverId");
  document["monitors"][0]["later"] = {1, 2};
  auto decoded = MonitorSettings::decode(document.dump());
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(decoded->gameMode);
  EXPECT_FALSE(decoded->gameMode->takeoverId);
  EXPECT_EQ(decoded->monitors.at(0), sampleMonitor());
}

TEST(MonitorSettingsTest, SavesIntoAFolderItCreatesAndLoadsItBack) {
  TempHome home;
  std::string path = home.path() + "/Library/Application Support/Tavlo/monitors.json";
  ASSERT_FALSE(std::filesystem::exists(std::filesystem::path(path).parent_path()));
  EXPECT_EQ(MonitorSettings::load(path), MonitorSettings{});  // missing: empty, quietly

  MonitorSettings settings{{sampleMonitor()}, std::nullopt};
  settings.save(path);
  EXPECT_EQ(MonitorSettings::load(path), settings);
  // Only the file itself is left in the folder: the temporary it was written to was renamed.
  int entries = 0;
  for ([[maybe_unused]] auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(path).parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1);
  // Neither loading a missing file nor a successful save may write to the log.
  EXPECT_EQ(home.logText(), "");
}

TEST(MonitorSettingsTest, KeepsAnUnreadableFileAsideBeforeTheNextSaveReplacesIt) {
  TempHome home;
  std::string path = home.path() + "/monitors.json";
  json document = sampleDocument();
  // The first entry is whole and the second has only an id. The load below must still come back
  // empty, since a partly read list would drop a monitor without a word.
  document["monitors"].push_back(json::object({{"id", "half-written"}}));
  std::string userSetUp = document.dump(2);
  writeText(path, userSetUp);

  MonitorSettings settings = MonitorSettings::load(path);
  EXPECT_TRUE(settings.monitors.empty());
  EXPECT_FALSE(settings.gameMode);
  EXPECT_EQ(readText(path + ".unreadable"), userSetUp);
  EXPECT_NE(home.logText().find("monitors: " + path +
                                " is unreadable (\"match\" is missing or "
                                "not a string); kept it as " +
                                path + ".unreadable"),
            std::string::npos)
      << home.logText();

  settings.monitors.push_back(sampleMonitor("new"));
  settings.save(path);
  EXPECT_EQ(MonitorSettings::load(path), settings);
  // The save replaces the main file only; the copy set aside must still hold the user's text byte
  // for byte.
  EXPECT_EQ(readText(path + ".unreadable"), userSetUp);
}

TEST(MonitorSettingsTest, InputFindsTheFirstEntryOfACode) {
  MonitorConfig monitor = sampleMonitor();
  // Two entries share code 17, so the label tells which of them the lookup returned.
  monitor.inputs = {{17, "Console", "HDMI 1"}, {17, "HDMI 1", "HDMI 1"}};
  ASSERT_NE(monitor.input(17), nullptr);
  EXPECT_EQ(monitor.input(17)->label, "Console");
  EXPECT_EQ(monitor.input(18), nullptr);
}

}  // namespace
}  // namespace tavlo
