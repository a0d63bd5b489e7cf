/*
 * Runs the migration on real folders and preference files in a temporary home, then checks what
 * moved, what stayed and what was logged. The tests call it twice to stand for two starts, or
 * prepare one side beforehand to show that values already there win.
 */
#include "Mac/Setup/Migration.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using platform::Defaults;
using platform::Plist;
using testing::countOf;
using testing::TempHome;

const char* kMovedLine = "  migration: moved settings from Quorvant to Tavlo\n";

class MigrationTest : public ::testing::Test {
 protected:
  fs::path support(const char* name) const {
    return fs::path(home_.path()) / "Library/Application Support" / name;
  }

  // Comes first, so the temporary home is in place before the two preference domains below are
  // made.
  TempHome home_;
  Defaults app_{Defaults::kAppDomain};
  Defaults former_{"com.velmora.quorvant.mac"};
};

TEST_F(MigrationTest, MovesTheFormerFolderOnce) {
  fs::create_directories(support("Quorvant"));
  std::ofstream(support("Quorvant") / "server.json") << "{}";

  Migration::run();
  // The second run finds the new folder and must neither move nor log again.
  Migration::run();

  EXPECT_FALSE(fs::exists(support("Quorvant")));
  // The 2 bytes are the `{}` written above, so the content came along.
  EXPECT_EQ(fs::file_size(support("Tavlo") / "server.json"), 2u);
  EXPECT_EQ(fs::file_size(support("Tavlo") / ".moved-from-quorvant"), 0u);
  EXPECT_EQ(countOf(home_.logText(), kMovedLine), 1);
}

TEST_F(MigrationTest, LeavesBothFoldersWhenTheNewOneExists) {
  fs::create_directories(support("Quorvant"));
  fs::create_directories(support("Tavlo"));

  Migration::run();

  EXPECT_TRUE(fs::exists(support("Quorvant")));
  EXPECT_FALSE(fs::exists(support("Tavlo") / ".moved-from-quorvant"));
  EXPECT_EQ(countOf(home_.logText(), "migration:"), 0);
}

TEST_F(MigrationTest, CopiesOnlyPreferencesThisAppLacksAndCountsThemAll) {
  ASSERT_TRUE(former_.set("terminal.backend", Plist::string("tmux")));
  ASSERT_TRUE(former_.set("terminal.projectFolders", Plist::array({})));
  ASSERT_TRUE(former_.setBool("paused", true));
  // The app's own value is false, yet it counts as a value: what matters is that the key is there.
  ASSERT_TRUE(app_.setBool("paused", false));

  Migration::run();

  EXPECT_EQ(app_.stringValue("terminal.backend"), "tmux");
  EXPECT_EQ(app_.stringArray("terminal.projectFolders"), std::vector<std::string>{});
  EXPECT_FALSE(app_.boolValue("paused"));
  EXPECT_TRUE(app_.boolValue("migratedFromQuorvant"));
  EXPECT_FALSE(fs::exists(former_.path()));
  // The count is of the former app's entries, so `paused` is among the 3 although it was not
  // copied.
  EXPECT_EQ(countOf(home_.logText(), "  migration: copied 3 preferences from Quorvant\n"), 1);
}

TEST_F(MigrationTest, AnEmptyFormerDomainIsKeptAndOnlyTheFlagIsSet) {
  // Setting and removing a key leaves a preference file with no entries in it.
  ASSERT_TRUE(former_.set("x", Plist::boolean(true)));
  ASSERT_TRUE(former_.remove("x"));

  Migration::run();

  EXPECT_TRUE(fs::exists(former_.path()));
  EXPECT_TRUE(app_.boolValue("migratedFromQuorvant"));
  EXPECT_EQ(countOf(home_.logText(), "migration:"), 0);
}

TEST_F(MigrationTest, CopiesPreferencesOnlyOnTheFirstStart) {
  Migration::run();
  EXPECT_TRUE(app_.boolValue("migratedFromQuorvant"));
  // Written after the flag was set, so the next run must neither copy it nor remove the former
  // file.
  ASSERT_TRUE(former_.set("terminal.backend", Plist::string("tmux")));

  Migration::run();

  EXPECT_FALSE(app_.object("terminal.backend"));
  EXPECT_TRUE(fs::exists(former_.path()));
  EXPECT_EQ(countOf(home_.logText(), "migration:"), 0);
}

}  // namespace
}  // namespace tavlo
