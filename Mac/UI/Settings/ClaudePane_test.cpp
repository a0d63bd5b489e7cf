/*
 * Checks the folder search and row texts on their own, then clicks through the pane inside a real
 * settings window. The window test sets the state of each folder in the fixture, clicks the
 * buttons a user would and waits for the redrawn rows. Its steps build on each other: a folder
 * left connected or disconnected by one step is the starting point of the next, so their order
 * matters.
 */
#include "Mac/UI/Settings/ClaudePane.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Settings/ClaudeHooks.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using testing::SettingsWindowTest;
using testing::spinUntil;

// Covers the name rules with one folder each: ".claude" passes without settings, ".claude_old"
// fails for lack of them, and ".claudex" and ".claude.bak" fail because neither '-' nor '_'
// follows the prefix. The folders are made out of order to prove the sorting.
TEST(ClaudeHooks, CandidatesAndRowTexts) {
  testing::TempHome home;
  auto make = [&](const std::string& name, bool settings) {
    std::filesystem::create_directories(home.path() + "/" + name);
    if (settings) std::ofstream(home.path() + "/" + name + "/settings.json") << "{}";
  };
  make(".claude", false);
  make(".claude_b", true);
  make(".claude-a", true);
  make(".claude_old", false);
  make(".claudex", true);
  make(".claude.bak", true);
  EXPECT_EQ(ClaudeHooks::candidates(home.path()),
            (std::vector<std::string>{home.path() + "/.claude", home.path() + "/.claude-a",
                                      home.path() + "/.claude_b"}));
  // A home folder that doesn't exist gives an empty list, not an exception.
  EXPECT_TRUE(ClaudeHooks::candidates(home.path() + "/missing").empty());

  ClaudeHooks::Folder folder{"/home/ann/.claude/settings.json", true, false, false, {}};
  auto row = ClaudeHooks::row(folder, "/home/ann");
  EXPECT_EQ(row.path, "~/.claude");
  EXPECT_EQ(row.status, "Not connected");
  EXPECT_EQ(row.buttons, std::vector<std::string>{"Connect\u2026"});
  folder.installed = true;
  folder.current = true;
  EXPECT_EQ(ClaudeHooks::row(folder, "/home/ann").buttons, std::vector<std::string>{"Disconnect"});
  folder.current = false;
  row = ClaudeHooks::row(folder, "/home/ann");
  EXPECT_EQ(row.status, "Connected to an older Tavlo location");
  EXPECT_EQ(row.buttons, (std::vector<std::string>{"Update", "Disconnect"}));
}

TEST_F(SettingsWindowTest, ClaudePaneConnectsUpdatesAndDisconnectsHooksOneRunAtATime) {
  std::filesystem::create_directories(home_.path() + "/.claude");
  std::filesystem::create_directories(home_.path() + "/.claude-work");
  std::ofstream(home_.path() + "/.claude-work/settings.json") << "{}";
  std::filesystem::create_directories(home_.path() + "/.claude-broken");
  std::ofstream(home_.path() + "/.claude-broken/settings.json") << "{";
  // The two folders start in different states: the first without hooks, so it offers "Connect…",
  // the second with hooks that aren't current, so it offers "Update".
  claude_[home_.path() + "/.claude"] = {false, true};
  claude_[home_.path() + "/.claude-work"] = {true, false};
  // Stored before the window opens, so that it comes up on the Claude pane.
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("claude")));
  open();
  window_->show();
  auto rowOf = [&](const char* name) {
    return child(("claudeRow-" + home_.path() + name).c_str());
  };
  // Looks the button up afresh on each call, because the pane rebuilds its rows on every change
  // and an earlier pointer would be stale. It returns null when the row or the title is missing,
  // which the waits below use as their condition.
  auto button = [&](const char* name, const char* title) -> QPushButton* {
    auto* row = rowOf(name);
    if (!row) return nullptr;
    for (auto* found : row->findChildren<QPushButton*>()) {
      if (found->text() == title) return found;
    }
    return nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return rowOf("/.claude") != nullptr; }));
  EXPECT_TRUE(rowOf("/.claude-work"));
  EXPECT_FALSE(rowOf("/.claude-broken")) << "a folder the daemon refuses is left out";
  EXPECT_TRUE(button("/.claude-work", "Update"));
  testing::saveScreenshot(*window_, "settings-claude");

  // Connect… shows what would be added; Cancel runs nothing.
  button("/.claude", "Connect\u2026")->click();
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
  testing::saveScreenshot(*child("claudeSheet"), "settings-claude-sheet");
  // Taken once the sheet is up, when the preview's own run is already over, so any growth after
  // this would come from Cancel.
  auto before = runs_.size();
  for (auto* found : child("claudeSheet")->findChildren<QPushButton*>()) {
    if (found->text() == "Cancel") found->click();
  }
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") == nullptr; }));
  EXPECT_EQ(runs_.size(), before);

  button("/.claude", "Connect\u2026")->click();
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
  child<QPushButton>("addHooks")->click();
  // Checked without waiting: the click sets the model busy and redraws the rows before it returns.
  EXPECT_FALSE(rowOf("/.claude")->isEnabled()) << "rows wait for the change and its reload";
  // Both conditions are needed. The reload first redraws the list while the model is still busy,
  // and a second redraw then enables the rows.
  ASSERT_TRUE(spinUntil(
      [&] { return button("/.claude", "Disconnect") && rowOf("/.claude")->isEnabled(); }));
  EXPECT_EQ(claude_[home_.path() + "/.claude"].installed, true);

  // "Update" installs without a sheet, so the test waits for the row itself to change.
  button("/.claude-work", "Update")->click();
  ASSERT_TRUE(spinUntil([&] {
    return button("/.claude-work", "Update") == nullptr && rowOf("/.claude-work")->isEnabled();
  }));
  EXPECT_TRUE(button("/.claude-work", "Disconnect"));
  button("/.claude-work", "Disconnect")->click();
  ASSERT_TRUE(spinUntil([&] { return button("/.claude-work", "Connect\u2026") != nullptr; }));

  // A refused change shows the daemon's words, or ours when it gave none.
  auto install = [&](const char* reply) {
    installReply_ = reply;
    button("/.claude-work", "Connect\u2026")->click();
    EXPECT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
    child<QPushButton>("addHooks")->click();
    EXPECT_TRUE(spinUntil([&] { return child("claudeError") != nullptr; }));
    return child<IconLabel>("claudeError")->text()->text().toStdString();
  };
  // The replies cover an error text without "ok", a plain false without a text, and output that
  // isn't JSON. The last two fall back to the pane's own sentence.
  EXPECT_EQ(install(R"({"error": "couldn't back up the settings: denied"})"),
            "couldn't back up the settings: denied");
  EXPECT_EQ(install(R"({"ok": false})"), "Couldn't change Claude Code's settings.");
  EXPECT_EQ(install("not json"), "Couldn't change Claude Code's settings.");
  // The list drawn anew shows at the next turn of the event loop.
  ASSERT_TRUE(spinUntil([&] { return child("claudeError")->isVisible(); }));
  testing::saveScreenshot(*window_, "settings-claude-refused");
  // The peak over the whole test, so it also covers the statuses of several folders queued by a
  // single reload.
  EXPECT_EQ(maxRunning_, 1) << "the daemon runs one at a time";
}

}  // namespace
}  // namespace tavlo
