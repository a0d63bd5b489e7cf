/*
 * Tests the workspace calls against real processes instead of mocks. Each fixture test gets its
 * own temporary folder, and it may start a private D-Bus daemon, a fake file manager and a fake
 * xdg-open, which leave what they were asked in files there. The tests then read those files,
 * polling where the program was started without waiting for it. Which helpers a call can find is
 * decided by environment variables of the test process itself, so set-up hides them and a test
 * switches on the ones it needs before calling.
 */
#include "platform/workspace/workspace.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace platform::workspace {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::eventually;
using tavlo::testing::readText;
using namespace std::chrono_literals;

void writeScript(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The stream is a temporary, closed when this statement ends: the script is complete, and no
  // longer open for writing, before it is run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  // Includes the execute bit, without which `open_app` fails at its access check.
  fs::permissions(path, fs::perms::owner_all);
}

TEST(FileUri, EncodesEverythingButUnreservedCharactersAndSlashes) {
  struct Case {
    const char* path;
    const char* uri;
  };
  // The last path ends in two bytes above 127, and each is encoded alone: 0xC3 has the high half
  // 12 and the low half 3, which gives "%C3".
  for (const auto& c : {Case{"/home/u/a-b_c.~d.txt", "file:///home/u/a-b_c.~d.txt"},
                        Case{"/tmp/My File#1?%.png", "file:///tmp/My%20File%231%3F%25.png"},
                        Case{"/tmp/caf\xc3\xa9", "file:///tmp/caf%C3%A9"}}) {
    EXPECT_EQ(file_uri(c.path), c.uri) << c.path;
  }
}

// A temporary folder with a private session bus (started on demand), the fake xdg-open, and
// the environment pointing at whichever of them a case wants.
class WorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array. The short
    // path also leaves room for the socket names, as a Unix socket address holds only about a
    // hundred bytes.
    char pattern[] = "/tmp/tavlo-workspace-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    fs::create_directories(dir_ + "/runtime");
    fs::create_directories(dir_ + "/no-tools");
    ::setenv("XDG_RUNTIME_DIR", (dir_ + "/runtime").c_str(), 1);
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::setenv("XDG_OPEN_LOG", opened().c_str(), 1);
    // The starting point is a machine with nothing to open with; a test opts in through
    // `with_xdg_open`.
    without_xdg_open();
  }
  void TearDown() override {
    // The file manager goes before the bus it is connected to. A pid of -1 means not started and
    // must be skipped, since kill(-1) would signal every process the user may signal.
    for (pid_t pid : {manager_pid_, bus_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("TAVLO_TOOLS_DIR");
    ::setenv("PATH", path_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // PATH keeps pointing at the empty folder, so an xdg-open installed on the machine still cannot
  // be found through it.
  void with_xdg_open() {
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/xdg-open", 1);
  }
  void without_xdg_open() {
    ::setenv("TAVLO_TOOLS_DIR", (dir_ + "/no-tools").c_str(), 1);
    ::setenv("PATH", (dir_ + "/no-tools").c_str(), 1);
  }

  // A private session bus for this test alone, published through DBUS_SESSION_BUS_ADDRESS.
  void start_bus() {
    std::string address = "unix:path=" + dir_ + "/bus";
    // With --nofork the daemon stays the process whose pid is returned, which is the one TearDown
    // ends and reaps.
    auto pid = tavlo::start_session("/usr/bin/dbus-daemon",
                                    {"--session", "--nofork", "--address=" + address});
    // ASSERT_ macros return from the function they stand in, so helpers that use them must return
    // void.
    ASSERT_TRUE(pid.ok());
    bus_pid_ = *pid;
    // The address is published only once the socket exists, so that nobody is sent to a bus that
    // is not there yet.
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ + "/bus"); }));
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  // The fake file manager on that bus; returns once it owns its name.
  void start_file_manager(bool fail = false) {
    std::vector<std::string> args{shown()};
    if (fail) args.push_back("fail");
    auto pid = tavlo::start_session(FAKE_FILE_MANAGER, args);
    ASSERT_TRUE(pid.ok());
    manager_pid_ = *pid;
    // The file exists before anything has been shown, so tests compare its content and not its
    // presence.
    ASSERT_TRUE(eventually([&] { return fs::exists(shown()); }));
  }

  std::string shown() const { return dir_ + "/shown"; }
  std::string opened() const { return dir_ + "/opened"; }

  // Read while the fixture is constructed, before SetUp replaces PATH, so that TearDown can
  // restore it.
  const std::string path_ = std::getenv("PATH");
  std::string dir_;
  pid_t bus_pid_ = -1;
  pid_t manager_pid_ = -1;
};

TEST_F(WorkspaceTest, RevealAsksTheFileManagerOnTheSessionBus) {
  start_bus();
  start_file_manager();
  with_xdg_open();
  auto result = reveal("/tmp/some folder/report.pdf");
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(readText(shown()), "file:///tmp/some%20folder/report.pdf |\n");
  // The opener was available, so its missing log shows that the file manager was preferred.
  EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(WorkspaceTest, RevealFindsTheBusInTheRuntimeFolderWithoutAnAddress) {
  // `start_bus` is not used because its socket lies elsewhere and its address would be published;
  // here the bus must be found through XDG_RUNTIME_DIR.
  std::string socket = dir_ + "/runtime/bus";
  auto pid = tavlo::start_session("/usr/bin/dbus-daemon",
                                  {"--session", "--nofork", "--address=unix:path=" + socket});
  ASSERT_TRUE(pid.ok());
  bus_pid_ = *pid;
  ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
  // The address is set only while the fake manager starts and joins the bus, then removed, so
  // `reveal` has to do without it.
  start_file_manager();
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

  ASSERT_TRUE(reveal("/tmp/x").ok());
  EXPECT_EQ(readText(shown()), "file:///tmp/x |\n");
}

TEST_F(WorkspaceTest, RevealOpensTheFolderWithXdgOpenWhereNoFileManagerAnswers) {
  struct Case {
    const char* name;
    bool bus;
  };
  // The order matters: the bus started for the second case stays up, so the case without one must
  // run first.
  for (const auto& c :
       {Case{"no session bus", false}, Case{"a bus without a file manager", true}}) {
    SCOPED_TRACE(c.name);
    if (c.bus && bus_pid_ < 0) start_bus();
    // Otherwise the line logged by the first case would satisfy the second.
    fs::remove(opened());
    with_xdg_open();
    ASSERT_TRUE(reveal("/tmp/some folder/report.pdf").ok());
    // The opener is started detached and logs in its own time, hence the polling. It gets the
    // plain folder, cut at the last slash, not a percent-encoded address.
    ASSERT_TRUE(eventually([&] { return readText(opened()) == "/tmp/some folder\n"; }))
        << readText(opened());
  }
}

TEST_F(WorkspaceTest, RevealSaysSoWhenThereIsNoFileManagerAtAll) {
  auto result = reveal("/tmp/report.pdf");
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, kNoFileManager);
}

TEST_F(WorkspaceTest, AFileManagerThatRefusesIsAFailureNotAFallback) {
  start_bus();
  start_file_manager(/*fail=*/true);
  with_xdg_open();
  auto result = reveal("/tmp/report.pdf");
  ASSERT_FALSE(result.ok());
  // The prefix `reveal` adds says "couldn't show", so this text can only come from the problem
  // reported with the failure.
  EXPECT_THAT(result.error().message, ::testing::HasSubstr("cannot show"));
  EXPECT_FALSE(fs::exists(opened()));
}

TEST_F(WorkspaceTest, OpenUrlHandsTheAddressToTheDesktopsOpener) {
  auto missing = open_url("https://example.com/a b");
  ASSERT_FALSE(missing.ok());
  EXPECT_FALSE(fs::exists(opened()));

  with_xdg_open();
  ASSERT_TRUE(open_url("https://example.com/a b").ok());
  // The space arrives unchanged because the address is passed as one argument, with no shell to
  // split it.
  ASSERT_TRUE(eventually([&] { return readText(opened()) == "https://example.com/a b\n"; }))
      << readText(opened());
}

TEST_F(WorkspaceTest, OpenAppStartsTheBundlesTavloAloneInItsOwnSession) {
  std::string report = dir_ + "/report";
  // Field 6 of /proc/PID/stat is the session id, which equals the pid only in a session leader.
  // The second command lists the open descriptors on one line. Tools are named by full path
  // because PATH points at an empty folder.
  writeScript(dir_ + "/T.app/Contents/MacOS/Tavlo",
              "[ \"$(/usr/bin/cut -d' ' -f6 /proc/$$/stat)\" = $$ ] && echo leader >> " + report +
                  "\n"
                  "/bin/ls /proc/$$/fd | /usr/bin/tr '\\n' ' ' >> " +
                  report + "\n");
  // A descriptor of ours without close-on-exec, which the app must not get.
  constexpr int kLeaked = 7;
  ASSERT_EQ(::dup2(STDERR_FILENO, kLeaked), kLeaked);
  ASSERT_TRUE(open_app(dir_ + "/T.app").ok());
  ::close(kLeaked);
  // "leader" and its newline take positions 0 to 6 and the first descriptor 7, so a space from
  // position 8 on means that the list has been written. The pattern must match the whole text, so
  // a leaked 7 fails it; ls sorts by name, which puts 10 before 2.
  ASSERT_TRUE(eventually([&] { return readText(report).find(' ', 8) != std::string::npos; }));
  // The shell keeps its script open on a high descriptor of its own; nothing else is open.
  EXPECT_THAT(readText(report), ::testing::MatchesRegex("leader\n0 1 (1[0-9] )?2 "))
      << readText(report);

  auto missing = open_app(dir_ + "/Missing.app");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message, ::testing::HasSubstr("Missing.app/Contents/MacOS/Tavlo"));
}

}  // namespace
}  // namespace platform::workspace
