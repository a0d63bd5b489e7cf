/*
 * Checks the order of the lookup with a single fake program, first while its folder is not
 * announced and then with TAVLO_TOOLS_DIR pointing at it.
 */
#include "platform/tools/tools.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace platform::tools {
namespace {

TEST(ToolsResolver, FixturesWinThenRealPathsThenPortableNames) {
  auto dir = std::filesystem::temp_directory_path() / ("tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fake = dir / "tmutil";
  std::ofstream(fake) << "#!/bin/sh\necho fake\n";
  // The resolver passes over files that cannot be executed, so the fake needs this permission to
  // be found.
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);

  ::unsetenv("TAVLO_TOOLS_DIR");
  EXPECT_FALSE(resolve("/usr/bin/tmutil")) << "a Mac-only tool is not installed here";
  EXPECT_EQ(resolve("/bin/sh"), "/bin/sh");
  // The folder of `ps` differs between machines, so only the presence of a result is checked.
  ASSERT_TRUE(resolve("/usr/sbin/no-such-dir/ps"));  // portable: found on PATH by name
  EXPECT_FALSE(resolve("open")) << "never mapped to a Linux program that only shares the name";

  ::setenv("TAVLO_TOOLS_DIR", dir.c_str(), 1);
  EXPECT_EQ(resolve("/usr/bin/tmutil"), fake.string());
  // The fixture folder holds no `sh`, so the lookup falls through to the real path.
  EXPECT_EQ(resolve("/bin/sh"), "/bin/sh");
  ::unsetenv("TAVLO_TOOLS_DIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace platform::tools
