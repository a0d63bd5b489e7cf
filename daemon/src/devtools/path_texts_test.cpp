/*
 * Checks the two path texts against a temporary home folder, with real folders, files and links on
 * disk, since the project search looks for ".git" entries there.
 */
#include "daemon/src/devtools/path_texts.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlod::devtools {
namespace {

namespace fs = std::filesystem;

TEST(PathTexts, DisplayPathShortensTheHomeFolderByWholeComponents) {
  tavlo::testing::TempHome home(false);
  const std::string h = home.path();
  struct Case {
    std::string path;
    std::string shown;
  };
  // The "-other" case shares the home folder's text as a prefix but not its last component, so it
  // must stay unshortened.
  for (const auto& c :
       {Case{h, "~/"}, Case{h + "/", "~/"}, Case{h + "/code/shop", "~/code/shop"},
        Case{"/opt/shop", "/opt/shop"}, Case{h + "-other/x", h + "-other/x"}, Case{"/", "/"}}) {
    EXPECT_EQ(display_path(c.path), c.shown) << c.path;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(display_path(h + "/code"), h + "/code");
}

TEST(PathTexts, ProjectNameIsTheNearestRepositoryBelowTheHomeFolder) {
  tavlo::testing::TempHome home(false);
  const fs::path h = home.path();
  fs::create_directories(h / "code/shop/web");
  fs::create_directories(h / "code/plain/site");
  // No ".git" exists yet, so the folder's own name is the answer.
  EXPECT_EQ(project_name((h / "code/shop/web").string()), "web");

  fs::create_directories(h / "code/shop/.git");
  EXPECT_EQ(project_name((h / "code/shop/web").string()), "shop");
  EXPECT_EQ(project_name((h / "code/shop").string()), "shop");

  // A ".git" file marks a project too (a worktree); a dangling link does not.
  tavlo::testing::writeText(h / "code/plain/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "plain");
  fs::remove(h / "code/plain/.git");
  // The entry check follows links, so a link to a missing target counts as no entry.
  fs::create_symlink(h / "missing", h / "code/plain/.git");
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "site");

  // The home folder is never looked in, even when it is a repository.
  fs::create_directories(h / ".git");
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "site");
  // The walk stops at once at the home folder, which leaves its own name. The root has no plain
  // name and falls through to its display text.
  EXPECT_EQ(project_name(h.string()), h.filename().string());
  EXPECT_EQ(project_name("/"), "/");
}

}  // namespace
}  // namespace tavlod::devtools
