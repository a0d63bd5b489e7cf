// The Claude Code pane's model against the real daemon's claude-setup, in a home folder of its own.

#include "Mac/UI/Settings/ClaudeHooks.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Mac/Core/Runtime.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "common/process.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

// The whole settings file as text. A missing file gives an empty string, in which no search finds
// anything.
std::string settingsOf(const std::string& folder) {
  std::ifstream file(folder + "/settings.json");
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Takes one folder through the full cycle of not connected, preview, install and remove, and ends
// with a settings file the daemon can't read. Both the model's state and the file on disk are
// checked, as a reply alone wouldn't prove that the file changed.
TEST(ClaudeHooksWithDaemon, ConnectsAndDisconnectsAFolderThroughClaudeSetup) {
  testing::ensureApplication();
  testing::TempHome home;
  std::string folder = home.path() + "/.claude";
  std::filesystem::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // daemon reads it.
  std::ofstream(folder + "/settings.json") << R"({"theme": "dark"})";

  ClaudeHooks::Options options;
  options.home = home.path();
  // Does what the model's default runner does, but with the test build's daemon in place of the
  // one in the app bundle.
  options.run = [](std::vector<std::string> args,
                   std::function<void(std::optional<std::string>)> done) {
    args.insert(args.begin(), "claude-setup");
    Runtime::detached([args, done] {
      RunOptions run;
      run.limit = std::chrono::seconds(30);
      run.capture_output = true;
      auto result = run_program_capturing(testing::tavlod_path(), args, run);
      done(result ? std::optional<std::string>(result->output) : std::nullopt);
    });
  };
  ClaudeHooks hooks(options);
  // Reloads and spins the event loop until the reload's `after` has run. Replies come back through
  // that loop, so blocking here instead would never let them in.
  auto settle = [&] {
    bool done = false;
    hooks.reload([&] { done = true; });
    ASSERT_TRUE(testing::spinUntil([&] { return done; }));
  };
  settle();
  ASSERT_EQ(hooks.folders().size(), 1u);
  EXPECT_EQ(hooks.folders()[0].file, folder + "/settings.json");
  EXPECT_EQ(ClaudeHooks::row(hooks.folders()[0], home.path()).status, "Not connected");

  hooks.showPreview(hooks.folders()[0]);
  ASSERT_TRUE(testing::spinUntil([&] { return hooks.preview().has_value(); }));
  EXPECT_NE(hooks.preview()->adds.find("claude-hook"), std::string::npos);

  hooks.change("install", hooks.folders()[0]);
  // change() sets busy before it returns, so this holds without waiting. Busy ends only after the
  // reload, so once the wait below is over, folders() already shows the result.
  EXPECT_TRUE(hooks.busy());
  ASSERT_TRUE(testing::spinUntil([&] { return !hooks.busy(); }));
  EXPECT_EQ(hooks.error(), std::nullopt);
  ASSERT_EQ(hooks.folders().size(), 1u);
  EXPECT_EQ(ClaudeHooks::row(hooks.folders()[0], home.path()).status, "Connected");
  EXPECT_NE(settingsOf(folder).find("claude-hook"), std::string::npos);
  // The setting that was there before the install must survive it.
  EXPECT_NE(settingsOf(folder).find("\"theme\""), std::string::npos);

  hooks.change("remove", hooks.folders()[0]);
  ASSERT_TRUE(testing::spinUntil([&] { return !hooks.busy(); }));
  EXPECT_EQ(ClaudeHooks::row(hooks.folders()[0], home.path()).status, "Not connected");
  EXPECT_EQ(settingsOf(folder).find("claude-hook"), std::string::npos);

  // A settings file that is not JSON: the daemon refuses it, so the folder is left out.
  std::ofstream(folder + "/settings.json") << "{";
  // The folder is still a candidate, because ".claude" needs no valid settings file. It drops out
  // because its status reply can't be decoded into a folder.
  settle();
  EXPECT_TRUE(hooks.folders().empty());
}

}  // namespace
}  // namespace tavlo
