#include "Mac/Core/AppBundle.h"

#include <sys/stat.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

TEST(AppBundle, RelaunchStartsTheProgramAgainFromAShellThatOutlivesTheCall) {
  testing::TempHome home;
  // A path that would do harm if a shell ever read it as text.
  auto folder = std::filesystem::path(home.path()) / "it's $(touch pwned) \"here\"";
  std::filesystem::create_directories(folder);
  auto program = folder / "Tavlo";
  auto marker = std::filesystem::path(home.path()) / "started";
  // Written whole, then renamed, so the test never reads half of it.
  testing::writeText(program, "#!/bin/sh\necho \"$0\" > '" + marker.string() + ".tmp' && mv '" +
                                  marker.string() + ".tmp' '" + marker.string() + "'\n");
  ::chmod(program.c_str(), 0755);

  ASSERT_TRUE(AppBundle::relaunchLater(program.string()));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(marker); }));
  EXPECT_EQ(testing::readText(marker), program.string() + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder / "pwned"));
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

}  // namespace
}  // namespace tavlo
