/*
 * Exercises the preference lookups and changes against real files in a temporary home folder. Each
 * test creates its TempHome first, because paths are worked out from the home folder at every
 * call, and then either writes a file by hand or lets the setters make one. Results are checked
 * through the same object, through a second object on the same domain, or by parsing the file
 * directly.
 */
#include "platform/defaults/defaults.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace platform {
namespace {

using tavlo::testing::TempHome;

// Makes the parent folders first, since a fresh home may lack the preferences folder and the
// stream would not create it.
void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// One entry for each conversion case, eight in all; the count is checked below, so adding a key
// here means changing that number too.
const char* kPrepared = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>flagTrue</key><true/>
  <key>flagFalse</key><false/>
  <key>one</key><integer>1</integer>
  <key>zero</key><integer>0</integer>
  <key>half</key><real>0.5</real>
  <key>word</key><string>YES</string>
  <key>folders</key><array><string>/a</string><string>/b</string></array>
  <key>mixed</key><array><string>/a</string><integer>2</integer></array>
</dict>
</plist>
)";

TEST(Defaults, ReadsAPreparedDomainFile) {
  TempHome home;
  Defaults defaults("com.example.prepared");
  EXPECT_EQ(defaults.path(), home.path() + "/Library/Preferences/com.example.prepared.plist");
  writeText(defaults.path(), kPrepared);

  struct BoolCase {
    const char* key;
    bool expected;
  };
  // Covers each branch of boolValue(): real booleans, integers, a fraction that must not be
  // truncated to 0, a string, and a key that is not there.
  for (auto [key, expected] :
       {BoolCase{"flagTrue", true}, BoolCase{"flagFalse", false}, BoolCase{"one", true},
        BoolCase{"zero", false}, BoolCase{"half", true}, BoolCase{"word", false},
        BoolCase{"absent", false}}) {
    EXPECT_EQ(defaults.boolValue(key), expected) << key;
  }
  EXPECT_EQ(defaults.stringValue("word"), "YES");
  // An integer is not turned into text; only string values are returned.
  EXPECT_EQ(defaults.stringValue("one"), std::nullopt);
  EXPECT_EQ(defaults.stringArray("folders"), (std::vector<std::string>{"/a", "/b"}));
  // The first item, "/a", is a string, but the integer 2 after it makes the whole result nothing.
  EXPECT_EQ(defaults.stringArray("mixed"), std::nullopt);
  EXPECT_EQ(defaults.stringArray("word"), std::nullopt);
  EXPECT_EQ(defaults.persistentDomain()->entries().size(), 8u);
}

TEST(Defaults, ChangesPersistAsAPropertyListAndKeepEveryOtherEntry) {
  TempHome home;
  Defaults defaults("com.example.written");
  writeText(defaults.path(), kPrepared);

  ASSERT_TRUE(defaults.setBool("paused", true));
  ASSERT_TRUE(defaults.set("empty", Plist::array({})));
  ASSERT_TRUE(defaults.remove("word"));
  // Removing a key that does not exist must report success.
  ASSERT_TRUE(defaults.remove("never-there"));

  auto file = Plist::readFile(defaults.path());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->get("paused")->boolValue(), true);
  // An empty list stays a list: the reader tells it apart from an absent key.
  EXPECT_EQ(Defaults("com.example.written").stringArray("empty"), std::vector<std::string>{});
  EXPECT_FALSE(file->get("word"));
  EXPECT_EQ(file->get("folders")->items().size(), 2u);
  // The file was first created by a plain stream with default permissions; after the rewrites only
  // the owner may read and write it.
  EXPECT_EQ(std::filesystem::status(defaults.path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(Defaults, StartsAMissingOrDamagedDomainAfresh) {
  TempHome home;
  Defaults missing("com.example.missing");
  EXPECT_FALSE(missing.persistentDomain());
  EXPECT_FALSE(missing.object("anything"));
  ASSERT_TRUE(missing.setBool("made", true));
  EXPECT_TRUE(missing.boolValue("made"));

  Defaults damaged("com.example.damaged");
  // Cut off inside a key, so it does not parse as a property list.
  writeText(damaged.path(), "<plist><dict><key>cut");
  EXPECT_FALSE(damaged.persistentDomain());
  ASSERT_TRUE(damaged.setBool("made", true));
  // Only the new key is there: nothing of the damaged text is carried over.
  EXPECT_EQ(damaged.persistentDomain()->entries().size(), 1u);

  Defaults notADictionary("com.example.array");
  // A valid property list whose root is an array, which does not count as a domain.
  writeText(notADictionary.path(), "<plist><array><string>x</string></array></plist>");
  EXPECT_FALSE(notADictionary.persistentDomain());
}

TEST(Defaults, LooksUpTheGlobalDomainAfterItsOwn) {
  TempHome home;
  Defaults global(Defaults::kGlobalDomain);
  ASSERT_TRUE(global.setBool("shared", true));
  ASSERT_TRUE(global.setBool("both", true));
  Defaults app("com.example.app");
  // Stored as false while the global value is true, to show that the lookup stops at the first
  // domain holding the key rather than at the first true value.
  ASSERT_TRUE(app.setBool("both", false));

  EXPECT_TRUE(app.boolValue("shared"));
  EXPECT_FALSE(app.boolValue("both"));
  // The domain's own dictionary holds only its own entries.
  EXPECT_FALSE(app.persistentDomain()->get("shared"));
}

TEST(Defaults, RemovesTheWholeDomain) {
  TempHome home;
  Defaults defaults("com.example.gone");
  ASSERT_TRUE(defaults.setBool("x", true));
  ASSERT_TRUE(defaults.removePersistentDomain());
  EXPECT_FALSE(std::filesystem::exists(defaults.path()));
  // The file is already gone, and a second removal still succeeds.
  EXPECT_TRUE(defaults.removePersistentDomain());
}

}  // namespace
}  // namespace platform
