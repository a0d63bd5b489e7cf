#include "Mac/Core/AccessCode.h"

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::countOf;
using testing::TempHome;

// A fake daemon: a shell script at T.app/Contents/MacOS/tavlod in a temporary folder.
class FakeDaemon {
 public:
  explicit FakeDaemon(const std::string& script, mode_t mode = 0755) {
    char pattern[] = "/tmp/tavlo-daemon-XXXXXX";
    folder_ = ::mkdtemp(pattern);
    std::filesystem::create_directories(folder_ + "/T.app/Contents/MacOS");
    std::ofstream(path()) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path().c_str(), mode);
  }
  ~FakeDaemon() { std::filesystem::remove_all(folder_); }
  std::string path() const { return folder_ + "/T.app/Contents/MacOS/tavlod"; }
  // A file beside the daemon, where a fake may leave notes for the test.
  std::string sibling(const std::string& name) const {
    return folder_ + "/T.app/Contents/MacOS/" + name;
  }

 private:
  std::string folder_;
};

TEST(AccessCodeTest, TakesWhatTheDaemonPrints) {
  struct Case {
    std::string script;
    std::string value;
    std::string logged;  // "" when nothing is logged
  };
  const Case cases[] = {
      {"echo c0de-AbC_123", "c0de-AbC_123", ""},
      {"printf '  \\tc0de \\r\\n\\n'", "c0de", ""},
      {R"([ "$#" = 1 ] && [ "$1" = access-code ] && echo right-arguments)", "right-arguments", ""},
      // The exit status does not matter once there is a code.
      {"echo c0de; exit 2", "c0de", ""},
      {"exit 1", "", "access code: tavlod gave none (exit 1)"},
      {"echo 'not the code' >&2; echo; exit 0", "", "access code: tavlod gave none (exit 0)"},
  };
  for (const auto& c : cases) {
    TempHome home;
    FakeDaemon daemon(c.script);
    AccessCode code(daemon.path(), 5s);
    EXPECT_EQ(code.get(), c.value) << c.script;
    if (c.logged.empty()) {
      EXPECT_EQ(home.logText(), "") << c.script;
    } else {
      EXPECT_EQ(countOf(home.logText(), "  " + c.logged + "\n"), 1) << c.script;
    }
  }
}

TEST(AccessCodeTest, IsEmptyWithoutAUsableDaemon) {
  TempHome home;
  AccessCode none(std::nullopt, 5s);
  EXPECT_EQ(none.get(), "");
  EXPECT_EQ(countOf(home.logText(),
                    "  no bundled tavlod: no access code, so the server can't reach this app\n"),
            1);

  FakeDaemon notExecutable("echo c0de", 0644);
  AccessCode refused(notExecutable.path(), 5s);
  EXPECT_EQ(refused.get(), "");
  EXPECT_EQ(countOf(home.logText(), "  access code: Permission denied\n"), 1);
}

bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pidText, name, state;
  return stat >> pidText >> name >> state && state != "Z";
}

TEST(AccessCodeTest, GivesUpOnADaemonThatHangsAndStopsWhatItStarted) {
  TempHome home;
  // The daemon prints part of a line, then waits on a child that keeps the output open. The limit
  // leaves a loaded machine's shell time to start the child and name it before it runs out.
  FakeDaemon daemon("printf partial; sleep 600 & echo $! > \"$(dirname \"$0\")/child\"; wait");
  AccessCode code(daemon.path(), 1500ms);
  EXPECT_EQ(code.get(), "");
  EXPECT_EQ(countOf(home.logText(), "  access code: tavlod did not answer within 1500 ms\n"), 1);

  pid_t child = 0;
  std::ifstream(daemon.sibling("child")) >> child;
  ASSERT_GT(child, 0);
  testing::eventually([&] { return !running(child); }, 5s);
  EXPECT_FALSE(running(child));
  if (running(child)) ::kill(child, SIGKILL);
}

TEST(AccessCodeTest, ConcurrentFirstReadersShareOneRun) {
  TempHome home;
  FakeDaemon counting("echo run >> \"$(dirname \"$0\")/runs\"; sleep 0.3; echo shared-c0de");
  AccessCode code(counting.path(), 5s);

  std::vector<std::future<std::string>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&code] { return code.get(); }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), "shared-c0de");
  EXPECT_EQ(code.get(), "shared-c0de");

  std::ifstream runs(counting.sibling("runs"));
  int lines = 0;
  for (std::string line; std::getline(runs, line);) ++lines;
  EXPECT_EQ(lines, 1);
}

// Lines in the fake daemon's "runs" file: how many times it was run.
int runsOf(const FakeDaemon& daemon) {
  std::ifstream runs(daemon.sibling("runs"));
  int lines = 0;
  for (std::string line; std::getline(runs, line);) ++lines;
  return lines;
}

TEST(AccessCodeTest, AsksAgainAfterAFailedTryButNotBeforeItsWaitNorOnceItHasACode) {
  TempHome home;
  // Fails on its first run, gives the code from its second on.
  FakeDaemon flaky(R"sh(d="$(dirname "$0")"; echo run >> "$d/runs"; )sh"
                   R"sh([ "$(wc -l < "$d/runs")" -ge 2 ] && echo late-c0de)sh");

  // On the caller's thread: the call that tries again waits for the answer.
  AccessCode inline_(flaky.path(), 5s, 0ms);
  EXPECT_EQ(inline_.get(), "");
  EXPECT_EQ(inline_.get(), "late-c0de");
  EXPECT_EQ(inline_.get(), "late-c0de");
  EXPECT_EQ(runsOf(flaky), 2);
  EXPECT_EQ(countOf(home.logText(), "  access code: tavlod gave none (exit 1)\n"), 1);

  // Before the wait has passed, nothing runs again.
  std::filesystem::remove(flaky.sibling("runs"));
  AccessCode waiting(flaky.path(), 5s, 1h);
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(waiting.get(), "");
  EXPECT_EQ(runsOf(flaky), 1);

  // Through a runner: the caller gets no code and does not wait; one try at a time.
  std::filesystem::remove(flaky.sibling("runs"));
  std::vector<std::function<void()>> handed;
  AccessCode later(flaky.path(), 5s, 0ms,
                   [&handed](std::function<void()> job) { handed.push_back(std::move(job)); });
  EXPECT_EQ(later.get(), "");
  EXPECT_EQ(later.get(), "");
  EXPECT_EQ(later.get(), "");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_EQ(runsOf(flaky), 1);
  handed[0]();
  EXPECT_EQ(later.get(), "late-c0de");
  EXPECT_EQ(handed.size(), 1u);
  EXPECT_EQ(runsOf(flaky), 2);
}

}  // namespace
}  // namespace tavlo
