/*
 * Runs real shell commands through the three runners and checks what each one reports: output,
 * status, errors, or nothing at all. It also checks that a tool stopped at its time limit leaves
 * neither itself nor its helper process running. The path texts are tested at the end against a
 * temporary home folder.
 */
#include "daemon/src/devtools/runners.h"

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

namespace tavlod::devtools {
namespace {

namespace fs = std::filesystem;
using tavlod::testing::run_to_end;
using namespace std::chrono_literals;

// Whether process `pid` is gone (or a corpse that nothing has reaped yet) within `limit`.
bool ends_within(pid_t pid, std::chrono::milliseconds limit) {
  // A pidfd becomes readable when its process ends, even before it is reaped, so poll can wait for
  // a process that is not a child of this one. ESRCH means that the process is already gone.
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
  // Octal 377 is a byte that is not valid in UTF-8 and must come back as the replacement
  // character, EF BF BD. The last script kills its own shell: the code is -1, and the line printed
  // before is kept.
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
  // The child prints its own working folder, which shows that the option reached it.
  auto in_usr = run_to_end(run_capture("/bin/pwd", {}, "/usr", 10s));
  ASSERT_TRUE(in_usr);
  EXPECT_EQ(in_usr->stdout_text, "/usr\n");
}

// A program that can't start gives an empty optional, which callers can tell apart from a command
// that ran and failed.
TEST(Runners, GiveNothingForAProgramThatCannotStart) {
  EXPECT_FALSE(run_to_end(run_capture("/nonexistent/docker", {"ps"}, std::nullopt, 10s)));
  EXPECT_FALSE(run_to_end(run_dev_command("/nonexistent/docker", {"ps"})));
  EXPECT_FALSE(run_to_end(run_maintenance_command("/nonexistent/brew", {"outdated"}, 10s)));
}

TEST(Runners, DevCommandReportsSuccessAndMaintenanceIgnoresTheStatus) {
  auto ok = run_to_end(run_dev_command("/bin/sh", {"-c", "echo up; echo noise >&2"}));
  ASSERT_TRUE(ok);
  // The text sent to standard error must not show up in the output.
  EXPECT_EQ(*ok, std::make_pair(true, std::string("up\n")));
  auto failed = run_to_end(run_dev_command("/bin/sh", {"-c", "echo half; exit 2"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, std::make_pair(false, std::string("half\n")));

  // The "1" after the "x" comes from the variable the runner sets in the child's environment. The
  // output is given although the script exits with 1.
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
  // The shell starts the sleep in the background, writes its own process number and the helper's
  // to the file, then waits, so both are alive when the limit passes.
  const std::string script = "sleep 300 & echo $$ $! > " + pids + "; wait";
  auto check_gone = [&](const char* runner) {
    std::istringstream in(tavlo::testing::readText(pids));
    pid_t tool = 0, helper = 0;
    // Reading both numbers proves that the script got as far as starting its helper; without them
    // the checks below would have nothing to look at.
    ASSERT_TRUE(in >> tool >> helper) << runner;
    EXPECT_TRUE(ends_within(tool, 10s)) << runner;
    EXPECT_TRUE(ends_within(helper, 10s)) << runner;
    // Removed so that the next runner can't pass on the numbers left by this one.
    fs::remove(pids);
  };
  EXPECT_FALSE(run_to_end(run_capture("/bin/sh", {"-c", script}, std::nullopt, 1s)));
  check_gone("run_capture");
  EXPECT_FALSE(run_to_end(run_maintenance_command("/bin/sh", {"-c", script}, 1s)));
  check_gone("run_maintenance_command");
  EXPECT_FALSE(run_to_end(run_dev_command("/bin/sh", {"-c", script})));
  check_gone("run_dev_command");
}

TEST(PathTexts, DisplayPathShortensTheHomeFolderByWholeComponents) {
  tavlo::testing::TempHome home(false);
  const std::string h = home.path();
  struct Case {
    std::string path;
    std::string shown;
  };
  // The home folder gives "~/" with or without a closing slash, because empty pieces are dropped.
  for (const auto& c :
       {Case{h, "~/"}, Case{h + "/", "~/"}, Case{h + "/code/shop", "~/code/shop"},
        Case{"/opt/shop", "/opt/shop"}, Case{h + "-other/x", h + "-other/x"}, Case{"/", "/"}}) {
    EXPECT_EQ(display_path(c.path), c.shown) << c.path;
  }
  ::unsetenv("HOME");
  // The variable is read on each call, so once it is unset the same path comes back whole.
  EXPECT_EQ(display_path(h + "/code"), h + "/code");
}

TEST(PathTexts, ProjectNameIsTheNearestRepositoryBelowTheHomeFolder) {
  tavlo::testing::TempHome home(false);
  const fs::path h = home.path();
  fs::create_directories(h / "code/shop/web");
  fs::create_directories(h / "code/plain/site");
  EXPECT_EQ(project_name((h / "code/shop/web").string()), "web");

  fs::create_directories(h / "code/shop/.git");
  // The search starts at "web", finds no entry there and takes the name of the parent that has
  // one.
  EXPECT_EQ(project_name((h / "code/shop/web").string()), "shop");
  EXPECT_EQ(project_name((h / "code/shop").string()), "shop");

  // A ".git" file marks a project too (a worktree); a dangling link does not.
  tavlo::testing::writeText(h / "code/plain/.git", "gitdir: elsewhere\n");
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "plain");
  fs::remove(h / "code/plain/.git");
  fs::create_symlink(h / "missing", h / "code/plain/.git");
  // Neither "site" nor "plain" has an entry that resolves, so the name falls back to the folder
  // asked about.
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "site");

  // The home folder is never looked in, even when it is a repository.
  fs::create_directories(h / ".git");
  EXPECT_EQ(project_name((h / "code/plain/site").string()), "site");
  EXPECT_EQ(project_name(h.string()), h.filename().string());
  // The root is a single component, so the walk never starts.
  EXPECT_EQ(project_name("/"), "/");
}

}  // namespace
}  // namespace tavlod::devtools
