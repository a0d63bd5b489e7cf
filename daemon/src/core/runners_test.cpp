/*
 * Runs real children, mostly small /bin/sh scripts, through the three runners and checks what
 * comes back. The cases cover finished children, programs that cannot start, and tools that
 * outlive their limit. For the last, the script records its process ids in a file, and the test
 * then watches those processes to see that they end.
 */
#include "daemon/src/core/runners.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/src/core/testing/run_to_end.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlod::core {
namespace {

namespace fs = std::filesystem;
using tavlod::testing::run_to_end;
using namespace std::chrono_literals;

// Whether process `pid` is gone (or a corpse that nothing has reaped yet) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when its process ends, so one poll replaces a sleep-and-check loop.
  // ESRCH means that the process has already been reaped, which also counts as gone.
  int watch = int(::syscall(SYS_pidfd_open, pid, 0));
  if (watch < 0) return errno == ESRCH;
  pollfd ended{watch, POLLIN, 0};
  bool gone = ::poll(&ended, 1, int(limit.count())) == 1;
  ::close(watch);
  return gone;
}

TEST(RunCapture, GivesOutputCodeAndErrorsOfAFinishedChild) {
  struct Case {
    const char* script;
    std::string out;
    int code;
    std::string err;
  };
  // The shell's \377 is the byte FF, which is not valid UTF-8 and comes back as EF BF BD. The
  // expected text is split before "b" because "\xBDb" would be read as a single hex escape. The
  // last script kills its own shell, so the code is -1 while the output printed earlier survives.
  for (const auto& c : {Case{"exit 0", "", 0, ""},
                        Case{"printf 'a\\377b'; echo oops >&2; exit 3",
                             "a\xEF\xBF\xBD"
                             "b",
                             3, "oops\n"},
                        Case{"echo before; kill -KILL $$", "before\n", -1, ""}}) {
    auto run = run_to_end(run_capture("/bin/sh", {"-c", c.script}, std::nullopt, 10s));
    ASSERT_TRUE(run) << c.script;
    EXPECT_EQ(run->stdout_text, c.out) << c.script;
    EXPECT_EQ(run->code, c.code) << c.script;
    EXPECT_EQ(run->stderr_text, c.err) << c.script;
  }
  auto in_usr = run_to_end(run_capture("/bin/pwd", {}, "/usr", 10s));
  ASSERT_TRUE(in_usr);
  EXPECT_EQ(in_usr->stdout_text, "/usr\n");
}

TEST(Runners, GiveNothingForAProgramThatCannotStart) {
  EXPECT_FALSE(run_to_end(run_capture("/nonexistent/docker", {"ps"}, std::nullopt, 10s)));
  EXPECT_FALSE(run_to_end(run_dev_command("/nonexistent/docker", {"ps"})));
  EXPECT_FALSE(run_to_end(run_maintenance_command("/nonexistent/brew", {"outdated"}, 10s)));
}

TEST(Runners, DevCommandReportsSuccessAndMaintenanceIgnoresTheStatus) {
  auto ok = run_to_end(run_dev_command("/bin/sh", {"-c", "echo up; echo noise >&2"}));
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, std::make_pair(true, std::string("up\n")));
  auto failed = run_to_end(run_dev_command("/bin/sh", {"-c", "echo half; exit 2"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::make_pair(false, std::string("half\n")));

  // The script prints x and then the variable's value, so "x1" shows that the override reached the
  // child; exit 1 does not turn the output into nothing.
  auto report = run_to_end(run_maintenance_command(
      "/bin/sh", {"-c", "printf x$HOMEBREW_NO_AUTO_UPDATE; echo ignored >&2; exit 1"}, 10s));
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, "x1");
}

// A tool that hangs with a helper of its own: at the limit both are stopped and reaped, and the
// call gives nothing. Each runner is timed out the same way, the dev runner at its fixed 10 s.
TEST(Runners, ATimedOutToolLeavesNoProcessBehind) {
  tavlo::testing::TempDir dir;
  const std::string pids = dir.path() + "/pids";
  // $$ is the shell's own id and $! that of the background sleep. The final `wait` keeps the shell
  // alive, so the limit is what ends it.
  const std::string script = "sleep 300 & echo $$ $! > " + pids + "; wait";
  auto check_gone = [&](const char* runner) {
    std::istringstream in(tavlo::testing::readText(pids));
    pid_t tool = 0, helper = 0;
    ASSERT_TRUE(in >> tool >> helper) << runner;
    EXPECT_TRUE(ends_within(tool, 10s)) << runner;
    EXPECT_TRUE(ends_within(helper, 10s)) << runner;
    // Without the removal, a later runner whose script never started could pass on the ids left by
    // the one before.
    fs::remove(pids);
  };
  EXPECT_FALSE(run_to_end(run_capture("/bin/sh", {"-c", script}, std::nullopt, 1s)));
  check_gone("run_capture");
  EXPECT_FALSE(run_to_end(run_maintenance_command("/bin/sh", {"-c", script}, 1s)));
  check_gone("run_maintenance_command");
  // This call takes about ten seconds, since the dev runner's limit cannot be shortened from
  // outside.
  EXPECT_FALSE(run_to_end(run_dev_command("/bin/sh", {"-c", script})));
  check_gone("run_dev_command");
}

}  // namespace
}  // namespace tavlod::core
