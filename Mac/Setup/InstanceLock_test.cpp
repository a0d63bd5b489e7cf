/*
 * Checks who gets the lock and what the others learn, using real lock files in a temporary home.
 * Holders live in the same process or in a forked child, and `other()` being empty means that this
 * copy may run.
 */
#include "Mac/Setup/InstanceLock.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::TempHome;

TEST(InstanceLock, OneCopyAtATimeAndTheOthersLearnItsBundle) {
  TempHome home;
  EXPECT_EQ(InstanceLock::defaultPath(),
            home.path() + "/Library/Application Support/Tavlo/.app.lock");
  {
    InstanceLock first(InstanceLock::defaultPath(), "/Applications/Tavlo.app");
    EXPECT_EQ(first.other(), std::nullopt);
    // Two objects in one process exclude each other just as two processes do.
    InstanceLock second(InstanceLock::defaultPath(), "/elsewhere/Tavlo.app");
    EXPECT_EQ(second.other(), "/Applications/Tavlo.app");
  }
  // Released with its holder: the next copy runs and writes its own bundle.
  InstanceLock next(InstanceLock::defaultPath(), "");
  EXPECT_EQ(next.other(), std::nullopt);
  // The holder `next` gave an empty bundle, so there is no path to report.
  InstanceLock unnamed(InstanceLock::defaultPath(), "/x.app");
  EXPECT_EQ(unnamed.other(), "?");
}

TEST(InstanceLock, AHolderThatDiesReleasesTheLock) {
  TempHome home;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    InstanceLock held(InstanceLock::defaultPath(), "/child/Tavlo.app");
    (void)!::write(ready[1], "x", 1);
    ::pause();
    ::_exit(0);
  }
  char byte;
  // Waits for the child's byte, sent once it has the lock; without this the parent could get there
  // first.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(InstanceLock(InstanceLock::defaultPath(), "/me").other(), "/child/Tavlo.app");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child has been waited for, so its descriptors are closed by now.
  EXPECT_EQ(InstanceLock(InstanceLock::defaultPath(), "/me").other(), std::nullopt);
}

TEST(InstanceLock, AnUnusableLockFileLetsThisCopyRun) {
  TempHome home;
  // Makes a folder where the lock file belongs, so it can't be opened as one.
  std::filesystem::create_directories(InstanceLock::defaultPath() + "/folder");
  EXPECT_EQ(InstanceLock(InstanceLock::defaultPath(), "/me").other(), std::nullopt);
  EXPECT_EQ(testing::countOf(home.logText(), "  couldn't check for another running Tavlo: "), 1);
}

}  // namespace
}  // namespace tavlo
