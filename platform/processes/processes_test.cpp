#include "platform/processes/processes.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/process.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace platform::processes {
namespace {

using Child = tavlo::testing::Process;

TEST(Processes, ReadsAChildAsTheMacsProcessCallsWould) {
  tavlo::testing::TempDir dir;
  // A program under a name of its own, with a blank and a parenthesis in it, as /proc's stat line
  // puts the command name in parentheses.
  std::string program = dir.path() + "/nap (x)";
  ASSERT_EQ(tavlo::testing::run("/bin/cp", {"/bin/sleep", program}, {}).status, 0);
  auto spawned = int64_t(tavlo::unix_now());
  Child child(program, {"30", "--"}, {});
  int32_t pid = child.pid();
  // Until the child has started the program, it is still a copy of this test; while it starts
  // it, its arguments may not be there yet.
  ASSERT_TRUE(tavlo::testing::eventually([&] {
    auto args = arguments(pid);
    return executable_path(pid) == program && args && !args->empty();
  }));

  auto pids = list_pids();
  EXPECT_NE(std::find(pids.begin(), pids.end(), pid), pids.end());
  EXPECT_TRUE(std::all_of(pids.begin(), pids.end(), [](int32_t p) { return p > 0; }));

  auto info = short_info(pid);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ppid, uint32_t(::getpid()));
  EXPECT_EQ(info->uid, uint32_t(::geteuid()));
  EXPECT_EQ(info->command, "nap (x)");

  EXPECT_EQ(arguments(pid), (std::vector<std::string>{program, "30", "--"}));
  EXPECT_EQ(thread_count(pid), 1);
  auto started = start_time(pid);
  ASSERT_TRUE(started);
  // Started after this machine booted and not after now.
  EXPECT_GT(*started, 0);
  EXPECT_LE(uint64_t(*started), tavlo::unix_now());
  // When it was spawned, give or take the whole seconds the boot time and the ticks are cut to.
  EXPECT_GE(*started, spawned - 2);
}

TEST(Processes, SeesNothingOfAProcessThatIsNotThere) {
  for (int32_t pid : {0, -1, 2147483647}) {
    EXPECT_FALSE(short_info(pid)) << pid;
    EXPECT_FALSE(start_time(pid)) << pid;
    EXPECT_FALSE(executable_path(pid)) << pid;
    EXPECT_FALSE(thread_count(pid)) << pid;
    EXPECT_FALSE(arguments(pid)) << pid;
    EXPECT_FALSE(processes::Process::open(pid)) << pid;
  }
}

TEST(Processes, NameWorkingFolderAndExecutableOfThisOneAChildAndOneGone) {
  tavlo::testing::TempDir dir;
  // A program file removed while it runs, started from a folder with a blank in its name, under
  // a name longer than the 15 bytes the system keeps.
  std::string folder = dir.path() + "/work folder";
  std::string program = dir.path() + "/a-long-program-name";
  ASSERT_TRUE(std::filesystem::create_directory(folder));
  ASSERT_EQ(tavlo::testing::run("/bin/cp", {"/bin/sleep", program}, {}).status, 0);
  Child child("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" 30", folder, program}, {});
  ASSERT_TRUE(tavlo::testing::eventually([&] { return executable_path(child.pid()) == program; }));
  ASSERT_TRUE(std::filesystem::remove(program));

  Child gone("/bin/true", {}, {});
  ASSERT_EQ(gone.wait_exit(), 0);

  struct Case {
    int32_t pid;
    std::optional<std::string> name, folder, path, link;
  };
  auto self = short_info(::getpid());
  ASSERT_TRUE(self);
  const Case cases[] = {
      {int32_t(::getpid()), self->command, std::filesystem::current_path().string(),
       std::filesystem::read_symlink("/proc/self/exe").string(),
       std::filesystem::read_symlink("/proc/self/exe").string()},
      {child.pid(), "a-long-program-", folder, program, program + " (deleted)"},
      {gone.pid(), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {-1, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_name(c.pid), c.name) << c.pid;
    EXPECT_EQ(working_folder(c.pid), c.folder) << c.pid;
    EXPECT_EQ(executable_path(c.pid), c.path) << c.pid;
    EXPECT_EQ(executable_link(c.pid), c.link) << c.pid;
  }
  EXPECT_EQ(tavlo::own_executable().value(), *cases[0].path);
}

TEST(Processes, SignalsTheProcessItHoldsAndNoLaterOne) {
  Child child("/bin/sleep", {"30"}, {});
  auto held = processes::Process::open(child.pid());
  ASSERT_TRUE(held) << held.error().message;
  EXPECT_TRUE(held->alive());

  ASSERT_TRUE(held->signal(SIGTERM));
  EXPECT_EQ(child.wait_exit(), 128 + SIGTERM);
  // Reaped: the descriptor still names the ended process, never whoever takes its id next.
  EXPECT_FALSE(held->alive());
  EXPECT_FALSE(held->signal(SIGKILL));
}

}  // namespace
}  // namespace platform::processes
