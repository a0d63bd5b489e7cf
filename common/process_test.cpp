/*
 * Starts real programs, mostly short shell scripts, through the process functions and checks what
 * comes back: statuses, captured text, error numbers, and the traces a child leaves in files, a
 * fifo or /proc. LeakyDescriptors opens descriptors that a child could inherit, and
 * expect_only_standard_descriptors then looks for them in the child's own listing. Tests that need
 * files work in a folder named with this process's id and remove it as their last step. The use of
 * /proc and pidfd_open ties the tests to Linux.
 */
#include "common/process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// Order and repeats are lost: "b\na\nb\n" gives {a, b}.
std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

// A listening socket and a plain file, both without close-on-exec, as a careless library of
// ours could leave them.
struct LeakyDescriptors {
  int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int file_fd = ::open("/dev/null", O_RDONLY);

  LeakyDescriptors() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The port stays zero, so the kernel picks a free one and parallel runs don't collide.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // EXPECT rather than ASSERT, which returns from its function and so doesn't compile in a
    // constructor.
    EXPECT_EQ(::bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(socket_fd, 1), 0);
  }
  ~LeakyDescriptors() {
    ::close(socket_fd);
    ::close(file_fd);
  }
};

// The descriptors a listing of /proc/<pid>/fd shows beyond 0, 1 and 2: at most the one the
// lister itself reads the folder with.
void expect_only_standard_descriptors(const std::string& listing, const LeakyDescriptors& ours) {
  auto fds = lines_of(listing);
  for (const char* standard : {"0", "1", "2"}) EXPECT_TRUE(fds.count(standard)) << listing;
  EXPECT_LE(fds.size(), 4u) << listing;
  // Four entries would also fit a single leaked descriptor, so both of ours are looked for by
  // number as well.
  EXPECT_FALSE(fds.count(std::to_string(ours.socket_fd))) << listing;
  EXPECT_FALSE(fds.count(std::to_string(ours.file_fd))) << listing;
}

TEST(RunProgram, GivesTheExitStatusOrTheSignal) {
  struct Case {
    const char* script;
    int status;
  };
  // In the third script `$$` is the shell itself, so SIGTERM (15) ends the child and the status is
  // 143. The last one writes to both streams without capture, which must not change its status.
  for (auto c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"kill -TERM $$", 128 + 15},
                 Case{"echo quiet; echo noisy >&2", 0}}) {
    auto status = run_program("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(status) << c.script << ": " << status.error().message;
    EXPECT_EQ(*status, c.status) << c.script;
  }
}

TEST(RunProgram, FailsForAMissingProgramAndKillsOneThatOutlivesItsLimit) {
  EXPECT_FALSE(run_program("/nonexistent/tool", {}));
  // No grace is given, so the sleep is killed as soon as the 200 ms are over.
  auto slow = run_program("/bin/sleep", {"30"}, RunOptions{.limit = 200ms});
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message.find("did not finish in time"), std::string::npos);
  EXPECT_EQ(slow.error().code, ETIMEDOUT);
  // A failed exec must reach the caller as an error with its errno, not as a child that ended with
  // some status.
  auto missing = run_program("/nonexistent/tool", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
}

TEST(RunProgram, CapturesEachStreamUpToItsCapWithoutStallingTheChild) {
  // Far more than a pipe holds, so a reader that stopped at the cap would leave the child stuck.
  const char* script = "head -c 1000000 /dev/zero | tr '\\0' o; echo err >&2; exit 4";
  struct Case {
    bool capture_errors;
    std::size_t cap;
    std::size_t output_size;
    std::string errors;
  };
  // The script writes 1,000,000 bytes and then "err\n". A cap of 100 cuts only the output, a cap
  // of 2,000,000 keeps it whole, and a cap of 2 cuts both streams, each counted on its own. Errors
  // that aren't captured leave the string empty.
  for (auto c :
       {Case{true, 100, 100, "err\n"}, Case{false, 2000000, 1000000, ""}, Case{true, 2, 2, "er"}}) {
    RunOptions options;
    options.capture_output = true;
    options.capture_errors = c.capture_errors;
    options.output_cap = c.cap;
    auto run = run_program_capturing("/bin/sh", {"-c", script}, options);
    ASSERT_TRUE(run) << run.error().message;
    // Status 4 comes from the script's last command, so the child got to its end although most of
    // its output was dropped.
    EXPECT_EQ(run->status, 4);
    EXPECT_EQ(run->output.size(), c.output_size);
    EXPECT_EQ(run->output.find_first_not_of('o'), std::string::npos);
    EXPECT_EQ(run->errors, c.errors);
  }
}

TEST(RunProgram, DoesNotWaitForOutputHeldOpenByWhatTheChildLeftBehind) {
  // The background sleep inherits the output pipe and holds it open for 30 s. A run that waited
  // for end of file would hit the 20 s limit and fail.
  auto run = run_program_capturing("/bin/sh", {"-c", "echo done; sleep 30 & exit 0"},
                                   RunOptions{.limit = 20s, .capture_output = true});
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_EQ(run->output, "done\n");
}

TEST(RunProgram, ATimeOutKillsTheWholeProcessGroup) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("group." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto pid_file = (dir / "pid").string();
  // The shell records the pid of its background sleep and then waits, so both are alive at the
  // limit. Three seconds leave a slow machine time to write the file.
  auto run = run_program("/bin/sh", {"-c", "sleep 60 & echo $! > " + pid_file + "; wait"},
                         RunOptions{.limit = 3s});
  ASSERT_FALSE(run);
  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild) << "the script did not start its child within the limit";
  // Gone already, or a corpse that becomes readable as soon as the kill lands.
  int watch = int(::syscall(SYS_pidfd_open, grandchild, 0));
  // The sleep is the shell's child, not ours, so waitpid can't watch it; a pidfd can, and polls
  // readable once the process ends.
  if (watch >= 0) {
    pollfd ended{watch, POLLIN, 0};
    // The 30 s wait is shorter than what is left of the 60 s sleep, so a survivor makes poll
    // return 0 instead of ending by itself in time.
    EXPECT_EQ(::poll(&ended, 1, 30000), 1) << "the script's child outlived the time-out";
    ::close(watch);
  } else {
    EXPECT_EQ(errno, ESRCH);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunProgram, ATimeOutWithAGraceAsksTheGroupToEndBeforeKillingIt) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("grace." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto mark = (dir / "mark").string();
  // One child says goodbye on SIGTERM; the other ignores it and is killed when the grace ends.
  struct Case {
    std::string script;
    std::string mark;
  };
  // The first script's trap replaces "ready" with "term". The second ignores SIGTERM, so its file
  // still says "ready", which also shows that the script had got past its trap line before the
  // limit.
  for (const auto& c :
       {Case{"trap 'echo term > " + mark + "; exit 0' TERM; echo ready > " + mark +
                 "; while :; do sleep 0.05; done",
             "term\n"},
        Case{"trap '' TERM; echo ready > " + mark + "; while :; do sleep 0.05; done", "ready\n"}}) {
    // Text left by the previous case must not pass for this one's.
    std::filesystem::remove(mark);
    auto run =
        run_program("/bin/sh", {"-c", c.script}, RunOptions{.limit = 1s, .stop_grace = 500ms});
    // Even the child that exits 0 within the grace counts as timed out.
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().code, ETIMEDOUT);
    std::ifstream in(mark);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, c.mark) << c.script;
  }
  std::filesystem::remove_all(dir);
}

TEST(RunProgram, RunsInTheGivenFolderWithTheGivenVariablesOverOurs) {
  ::setenv("TAVLO_PROCESS_TEST", "ours", 1);
  RunOptions options;
  options.capture_output = true;
  options.environment_overrides = {"TAVLO_PROCESS_TEST=theirs", "TAVLO_PROCESS_EXTRA=1"};
  options.working_folder = "/usr";
  auto run = run_program_capturing(
      "/bin/sh",
      {"-c", "pwd; env | grep -c TAVLO_PROCESS_TEST=; echo $TAVLO_PROCESS_TEST; echo $HOME"},
      options);
  ASSERT_TRUE(run) << run.error().message;
  // The 1 is grep's count: the variable is there once, with the new value, not beside ours. HOME
  // isn't overridden and comes through unchanged.
  EXPECT_EQ(run->output, "/usr\n1\ntheirs\n" + std::string(std::getenv("HOME")) + "\n");

  // /bin/sh exists, so ENOENT here can only come from the folder.
  options.working_folder = "/nonexistent/folder";
  auto nowhere = run_program_capturing("/bin/sh", {"-c", "pwd"}, options);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().code, ENOENT);
}

TEST(RunProgram, TheChildHoldsNoneOfOurDescriptors) {
  LeakyDescriptors ours;
  for (bool inherit : {false, true}) {
    // Through a shell, to see what the started program itself holds.
    RunOptions options;
    options.inherit_output = inherit;
    options.capture_output = true;
    auto run = run_program_capturing("/bin/sh", {"-c", "ls /proc/$$/fd"}, options);
    ASSERT_TRUE(run) << run.error().message;
    expect_only_standard_descriptors(run->output, ours);
  }
}

TEST(RunProgram, TheChildStartsWithDefaultSignalsAndAnEmptyMask) {
  // Ignored signals and the blocked mask survive an exec, so the child would inherit all of this
  // if nothing reset it.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old_pipe {
  }, old_interrupt{};
  ::sigaction(SIGPIPE, &ignore, &old_pipe);
  ::sigaction(SIGINT, &ignore, &old_interrupt);
  sigset_t blocked, old_mask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old_mask);

  RunOptions options;
  options.capture_output = true;
  // grep is started directly, so /proc/self is the child itself and no shell in between can touch
  // the signals.
  auto run =
      run_program_capturing("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, options);

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::sigaction(SIGINT, &old_interrupt, nullptr);
  // Checked only after the signals are restored, because a failed ASSERT returns at once and would
  // leave them changed for later tests.
  ASSERT_TRUE(run) << run.error().message;
  // Signal n is bit n-1 of these hex masks: an inherited SIGTERM (15) would show as 4000 in
  // SigBlk, an inherited SIGINT (2) as 2 in SigIgn.
  EXPECT_EQ(lines_of(run->output),
            (std::set<std::string>{"SigBlk:\t0000000000000000", "SigIgn:\t0000000000000000"}));
}

TEST(StartDetached, TheProgramRunsInItsOwnSessionWithOnlyTheStandardDescriptors) {
  LeakyDescriptors ours;
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("detached." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fifo = (dir / "report").string();
  // The fifo must exist before the start, or the shell's redirection would create a plain file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Output starts on /dev/null, so the script redirects itself to the fifo. It reports its pid,
  // then field 6 of its stat line, the session id, then its descriptors.
  ASSERT_TRUE(start_detached(
      "/bin/sh",
      {"-c", "exec > " + fifo + "; echo $$; cut -d' ' -f6 /proc/$$/stat; ls /proc/$$/fd"}));
  // Opening the read end waits for the program to open the write end; reading ends when it exits.
  std::ifstream report(fifo);
  pid_t pid = 0;
  pid_t session = 0;
  ASSERT_TRUE(report >> pid >> session);
  // A session's id is the pid of the process that created it.
  EXPECT_EQ(session, pid);
  std::string rest((std::istreambuf_iterator<char>(report)), std::istreambuf_iterator<char>());
  expect_only_standard_descriptors(rest, ours);
  EXPECT_FALSE(start_detached("/nonexistent/tool", {}));
  std::filesystem::remove_all(dir);
}

TEST(StartSession, WritesBothStreamsToTheGivenDescriptorWithTheGivenEnvironment) {
  auto dir =
      std::filesystem::path(::testing::TempDir()) / ("session." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto log = (dir / "log").string();
  std::ofstream(log) << "before\n";
  // Append mode puts the child's lines after "before" instead of over it.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(log_fd, 0);
  // This list replaces our environment as a whole, so HOME is unset and the script prints "none".
  std::vector<std::string> environment = {"ONLY=this"};
  auto pid = start_session("/bin/sh", {"-c", "echo \"$ONLY ${HOME:-none}\"; echo oops >&2; exit 5"},
                           &environment, log_fd);
  ::close(log_fd);
  ASSERT_TRUE(pid) << pid.error().message;
  int status = 0;
  // The caller has to reap this child; waiting also makes sure that both lines are in the log
  // before it is read.
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  EXPECT_EQ(WEXITSTATUS(status), 5);
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "before\nthis none\noops\n");
  EXPECT_EQ(start_session("/nonexistent/tool", {}).error().code, ENOENT);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavlo
