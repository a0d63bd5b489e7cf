/*
 * Checks the systemd manager against a fake systemctl, the supervisor against real processes, and
 * the manager that runs nothing. The systemd tests steer the fake through `SYSTEMCTL_*` variables
 * and compare the calls it records. The supervisor tests run this same binary again as the daemon:
 * a variable in the agent's environment switches it into that role before any test starts, and the
 * pids, log and lock it leaves in a temporary folder show what the supervisor did. The supervisor
 * acts by itself when a program ends, so these tests wait with `eventually` instead of looking
 * once.
 */
#include "platform/launchd/launchd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/instance_lock.h"
#include "platform/launchd/unit.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

// POSIX leaves this declaration to the program; `EarlierDaemon` copies the environment from it.
extern char** environ;

namespace platform::launchd {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::eventually;
using tavlo::testing::readText;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// This test program doubles as the supervised daemon: started with FAKE_TAVLOD_STARTS set, it
// appends its pid to that file, prints its session and descriptors to its standard output (the
// agent's log) and waits to be ended, or exits at once with FAKE_TAVLOD_EXIT. With FAKE_TAVLOD_LOCK
// it is the only copy, as the daemon is: it takes that lock or exits with status 1.
const bool kIsFakeDaemon = [] {
  // This runs while globals are initialised, before `main`, so a process in the daemon role never
  // reaches the test runner. In an ordinary run the variable is unset and the constant is simply
  // false.
  const char* starts = std::getenv("FAKE_TAVLOD_STARTS");
  if (!starts) return false;
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (auto* entry = ::readdir(dir)) {
      // Skips "." and "..", and the descriptor that this listing itself opened, which the daemon
      // did not inherit.
      if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == ::dirfd(dir)) continue;
      fds += std::string(" ") + entry->d_name;
    }
    ::closedir(dir);
  }
  std::printf("fake tavlod %d: session leader %d, descriptors%s, build %s\n", int(::getpid()),
              int(::getsid(0) == ::getpid()), fds.c_str(), std::getenv("TAVLO_SERVER_BUILD"));
  // Output to a file is buffered, and neither `_exit` nor a fatal signal would flush it.
  std::fflush(stdout);
  // The pid is recorded before the lock is tried, so even a copy that loses the lock and exits
  // shows up in the list of starts.
  std::ofstream(starts, std::ios::app) << ::getpid() << "\n";
  // Declared outside the block below so that the lock's descriptor outlives `attempt` and stays
  // open while the process waits.
  static tavlo::UniqueFd held;
  if (const char* lock = std::getenv("FAKE_TAVLOD_LOCK")) {
    auto attempt = tavlo::take_instance_lock(lock, std::to_string(::getpid()) + "\n");
    // An error and a lock held by another copy end alike, with status 1.
    if (!attempt || attempt->holder) ::_exit(1);
    held = std::move(attempt->fd);
  }
  if (const char* code = std::getenv("FAKE_TAVLOD_EXIT")) ::_exit(std::atoi(code));
  // `pause` returns after a handled signal, hence the loop.
  for (;;) ::pause();
}();

// A final newline adds no empty entry: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

bool alive(pid_t pid) {
  // A reaped process is gone; a zombie (exited, not yet reaped by someone) counts as gone too.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The program's name stands in parentheses and may itself contain spaces or parentheses, so the
  // state letter is found from the last one: in "7 (x) Z 1" that is index 4, and index 6 holds the
  // state. A process that is gone has no stat file, which leaves the text empty and the answer
  // false.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

class TempFolder {
 public:
  TempFolder() {
    // `mkdtemp` writes the final name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/tavlo-launchd-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(UserUnit, CarriesTheAgentsMeaningWithItsTextEscaped) {
  Agent agent{.label = "com.velmora.tavlo.agent",
              .program = "/opt/My Apps/100% $HOME/Tavlo.app/Contents/MacOS/tavlod",
              .environment = {{"TAVLO_SERVER_BUILD", "1700000000-42"}, {"QUOTE", "a\"b\\c"}},
              .log_path = "/home/u/Library/Logs/tavlod%.log",
              .throttle = 5s};
  EXPECT_EQ(unit_name(agent), "com.velmora.tavlo.agent.service");
  auto text = lines(unit_text(agent));
  // systemd expands `%` in unit values and `$` in command lines, so each is doubled to stand for
  // itself: "100% $HOME" becomes "100%% $$HOME" in `ExecStart`, and the log path's `%` is doubled
  // too. Quotes and backslashes in the environment get a backslash.
  for (const char* line : {
           "ExecStart=\"/opt/My Apps/100%% $$HOME/Tavlo.app/Contents/MacOS/tavlod\"",
           "Environment=\"TAVLO_SERVER_BUILD=1700000000-42\"",
           "Environment=\"QUOTE=a\\\"b\\\\c\"",
           "Restart=always",
           "RestartSec=5",
           "StartLimitIntervalSec=0",
           "StandardOutput=append:/home/u/Library/Logs/tavlod%%.log",
           "StandardError=append:/home/u/Library/Logs/tavlod%%.log",
           "WantedBy=default.target",
       }) {
    EXPECT_THAT(text, ::testing::Contains(std::string(line)));
  }
}

// A home with the fake systemctl as the only outside tool, recording its calls.
class SystemdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", home_.path().c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/systemctl", 1);
    ::setenv("SYSTEMCTL_LOG", log().c_str(), 1);
    // Settings from the caller's shell or an earlier test would otherwise change what the fake
    // answers or which manager is chosen.
    for (const char* name : {"SYSTEMCTL_NO_MANAGER", "SYSTEMCTL_ACTIVE_CHECKS",
                             "SYSTEMCTL_ENABLE_FAILURES", "TAVLO_LAUNCHD"})
      ::unsetenv(name);
  }
  void TearDown() override {
    ::unsetenv("TAVLO_TOOLS_DIR");
    ::setenv("PATH", path_.c_str(), 1);
  }

  std::string log() const { return home_.path() + "/systemctl.log"; }
  std::vector<std::string> calls() const { return lines(readText(log())); }
  std::string unit_path() const {
    return home_.path() + "/.config/systemd/user/com.velmora.tavlo.agent.service";
  }

  Agent agent() const {
    return {.label = "com.velmora.tavlo.agent",
            .program = home_.path() + "/Tavlo.app/Contents/MacOS/tavlod",
            .environment = {{"TAVLO_SERVER_BUILD", "1-2"}},
            .log_path = home_.path() + "/Library/Logs/tavlod.log"};
  }

  TempFolder home_;
  // Taken when the fixture is constructed, before a test can change `PATH`, so that `TearDown` can
  // put it back.
  const std::string path_ = std::getenv("PATH");
};

TEST_F(SystemdTest, IsChosenOnlyWhenAUserManagerAnswers) {
  EXPECT_NE(create_systemd(), nullptr);
  ::setenv("SYSTEMCTL_NO_MANAGER", "1", 1);
  EXPECT_EQ(create_systemd(), nullptr);
  ::setenv("TAVLO_TOOLS_DIR", home_.path().c_str(), 1);  // no systemctl at all
  ::setenv("PATH", home_.path().c_str(), 1);
  // The tools folder and `PATH` both point at a folder without systemctl by now; changing just one
  // could still let the machine's own be found.
  EXPECT_EQ(create_systemd(), nullptr);
}

// `active_checks` is how many times the unit still reports active after the stop, and
// `enable_failures` how many times enabling it fails before it works. `expected` is the full list
// of systemctl calls in order.
struct RestartCase {
  const char* name;
  int active_checks;
  int enable_failures;
  bool succeeds;
  std::vector<std::string> expected;
};

class SystemdRestart : public SystemdTest, public ::testing::WithParamInterface<RestartCase> {};

TEST_P(SystemdRestart, StopsWaitsForTheUnitToGoAndStartsItAgain) {
  const auto& c = GetParam();
  ::setenv("SYSTEMCTL_ACTIVE_CHECKS", std::to_string(c.active_checks).c_str(), 1);
  ::setenv("SYSTEMCTL_ENABLE_FAILURES", std::to_string(c.enable_failures).c_str(), 1);
  auto manager = create_systemd();
  ASSERT_NE(manager, nullptr);
  // Drops the calls made while choosing the manager, so that the log holds only what follows.
  fs::remove(log());

  // No unit file exists yet. The expected calls begin with the stop, so this question has to be
  // answered without running systemctl.
  EXPECT_FALSE(manager->current(agent()));
  auto result = manager->restart(agent());
  EXPECT_EQ(result.ok(), c.succeeds) << (result ? "" : result.error().message);
  EXPECT_EQ(calls(), c.expected);
  // The unit is written either way, so that the next check finds it as it should be.
  EXPECT_EQ(readText(unit_path()), unit_text(agent()));
  // The log is made private before systemd would make it readable to all.
  EXPECT_EQ(fs::status(agent().log_path).permissions(), fs::perms(0600));
  // This holds for the case that never starts as well: `current` tells whether the written unit
  // fits the agent, not whether it runs.
  EXPECT_TRUE(manager->current(agent()));
  Agent moved = agent();
  moved.program = "/Applications/Tavlo.app/Contents/MacOS/tavlod";
  EXPECT_FALSE(manager->current(moved));
}

const std::string kStop = "--user stop com.velmora.tavlo.agent.service";
const std::string kActive = "--user is-active --quiet com.velmora.tavlo.agent.service";
const std::string kReload = "--user daemon-reload";
const std::string kEnable = "--user enable --now com.velmora.tavlo.agent.service";

// With two active checks the third finds the unit gone, which makes three `kActive` calls. Each
// new try at enabling reloads first, and after the third failure the restart gives up.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemdRestart,
    ::testing::Values(
        RestartCase{"NotLoaded", 0, 0, true, {kStop, kActive, kReload, kEnable}},
        RestartCase{
            "GoesAfterTwoChecks", 2, 0, true, {kStop, kActive, kActive, kActive, kReload, kEnable}},
        RestartCase{"StartsOnTheSecondTry",
                    0,
                    1,
                    true,
                    {kStop, kActive, kReload, kEnable, kReload, kEnable}},
        RestartCase{"NeverStarts",
                    0,
                    3,
                    false,
                    {kStop, kActive, kReload, kEnable, kReload, kEnable, kReload, kEnable}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SystemdTest, LoadedIsTheUnitsActiveState) {
  ::setenv("SYSTEMCTL_ACTIVE_CHECKS", "1", 1);
  auto manager = create_systemd();
  // The fake reports active once and inactive from then on, so the two answers differ only if each
  // call asks systemctl again.
  EXPECT_TRUE(manager->loaded(agent()));
  EXPECT_FALSE(manager->loaded(agent()));
}

TEST_F(SystemdTest, TheChoiceFollowsTheEnvironmentAndIsLoggedOnce) {
  struct Case {
    const char* forced;
    bool manager_answers;
    const char* chosen;
    // What the line says about a choice that could not be had.
    const char* fallback = "";
  };
  // Covers the default and each forced value. The last case forces systemd where no manager
  // answers, and is the one that must explain its fallback.
  for (const auto& c :
       {Case{nullptr, true, "systemd"}, Case{nullptr, false, "supervisor"},
        Case{"supervisor", true, "supervisor"}, Case{"none", true, "nothing"},
        Case{"systemd", true, "systemd"},
        Case{
            "systemd", false, "supervisor",
            "TAVLO_LAUNCHD=systemd, but no systemd user manager answers: tavlod is kept running by "
            "the app's own supervisor"}}) {
    if (c.forced)
      ::setenv("TAVLO_LAUNCHD", c.forced, 1);
    else
      ::unsetenv("TAVLO_LAUNCHD");
    if (c.manager_answers)
      ::unsetenv("SYSTEMCTL_NO_MANAGER");
    else
      ::setenv("SYSTEMCTL_NO_MANAGER", "1", 1);
    std::vector<std::string> logged;
    auto manager = ServiceManager::create([&](const std::string& line) { logged.push_back(line); });
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_THAT(logged[0], HasSubstr(c.chosen));
    EXPECT_THAT(logged[0], HasSubstr(manager->name()));
    // Every string contains the empty one, so the substring check below passes when no fallback is
    // expected. This comparison catches an explanation that appears where none belongs.
    EXPECT_EQ(logged[0].find("but no systemd") != std::string::npos, *c.fallback != '\0')
        << logged[0];
    EXPECT_THAT(logged[0], HasSubstr(c.fallback));
  }
  ::unsetenv("TAVLO_LAUNCHD");
}

TEST_F(SystemdTest, NothingNeverClaimsTheAgentRuns) {
  auto none = create_none();
  EXPECT_FALSE(none->current(agent()));
  EXPECT_FALSE(none->restart(agent()).ok());
  EXPECT_FALSE(none->loaded(agent()));
}

// The supervisor running this test program as its daemon.
class SupervisorTest : public ::testing::Test {
 protected:
  // The program is this test binary, and `FAKE_TAVLOD_STARTS` turns it into the daemon. Extra
  // variables are appended and replace nothing, so a repeated name is listed twice.
  Agent agent(std::vector<std::pair<std::string, std::string>> extra = {}) const {
    Agent agent{.label = "com.velmora.tavlo.agent",
                .program = fs::read_symlink("/proc/self/exe").string(),
                .environment = {{"FAKE_TAVLOD_STARTS", starts()}, {"TAVLO_SERVER_BUILD", "7-8"}},
                .log_path = folder_.path() + "/Logs/tavlod.log"};
    for (auto& variable : extra) agent.environment.push_back(std::move(variable));
    return agent;
  }
  // The default delay of zero lets a killed program start again at once, which keeps the tests
  // short.
  std::unique_ptr<ServiceManager> supervisor(SupervisorOptions options = {.first_delay = 0ms}) {
    return create_supervisor(
        state(),
        [this](const std::string& line) {
          // The supervisor reports exits and restarts while the test itself is waiting, so the
          // sink and `logged` share this lock.
          std::lock_guard lock(mutex_);
          logged_ += line + "\n";
        },
        options);
  }
  std::string logged() {
    std::lock_guard lock(mutex_);
    return logged_;
  }
  std::string state() const { return folder_.path() + "/state"; }
  // The agent of a program that runs one copy at a time, as the daemon does.
  Agent locked_agent() const {
    Agent locked = agent({{"FAKE_TAVLOD_LOCK", lock()}});
    locked.lock_path = lock();
    return locked;
  }
  std::string lock() const { return folder_.path() + "/tavlod.lock"; }
  // The lock file has to hold exactly the text the fake daemon passes when it takes the lock: its
  // pid and a newline.
  bool holds_lock(pid_t pid) const {
    return eventually(
        [&] { return tavlo::instance_lock_holder(lock()) == std::to_string(pid) + "\n"; });
  }
  // What an app that ran before this one recorded of the daemon it started.
  void record_earlier(pid_t pid) const {
    fs::create_directories(state());
    std::ofstream(state() + "/com.velmora.tavlo.agent.pid") << pid << "\n";
  }
  std::string starts() const { return folder_.path() + "/starts"; }
  std::string daemon_log() const { return readText(folder_.path() + "/Logs/tavlod.log"); }
  // The pids come in order of starting and stay listed after the process has ended.
  std::vector<pid_t> started() const {
    std::vector<pid_t> pids;
    for (const auto& line : lines(readText(starts()))) pids.push_back(std::stoi(line));
    return pids;
  }
  bool started_count(std::size_t count) {
    // At least, not exactly: a program that keeps exiting may pass the count between two looks.
    return eventually([&] { return started().size() >= count; });
  }

  TempFolder folder_;
  std::mutex mutex_;
  std::string logged_;
};

TEST_F(SupervisorTest, StartsTheProgramAloneInItsSessionAndStartsItAgainWhenKilled) {
  // A log an earlier version made readable to all becomes private.
  fs::create_directories(folder_.path() + "/Logs");
  std::ofstream(folder_.path() + "/Logs/tavlod.log") << "earlier\n";
  fs::permissions(folder_.path() + "/Logs/tavlod.log", fs::perms(0644));
  auto manager = supervisor();
  // A descriptor of ours without close-on-exec, which the daemon must not get.
  constexpr int kLeaked = 9;
  ASSERT_EQ(::dup2(STDERR_FILENO, kLeaked), kLeaked);
  auto restarted = manager->restart(agent());
  ::close(kLeaked);
  ASSERT_TRUE(restarted.ok());
  EXPECT_TRUE(manager->loaded(agent()));
  EXPECT_TRUE(manager->current(agent()));
  // The added build number makes a different agent, so the running program no longer counts as
  // current.
  EXPECT_FALSE(manager->current(agent({{"TAVLO_SERVER_BUILD", "9-9"}})));
  ASSERT_TRUE(started_count(1));
  pid_t first = started()[0];
  ASSERT_TRUE(eventually([&] { return daemon_log().find("build 7-8") != std::string::npos; }));
  EXPECT_THAT(daemon_log(), HasSubstr("fake tavlod " + std::to_string(first) +
                                      ": session leader 1, descriptors 0 1 2, build 7-8"));
  EXPECT_EQ(fs::status(folder_.path() + "/Logs/tavlod.log").permissions(), fs::perms(0600));
  EXPECT_THAT(logged(),
              HasSubstr("started " + agent().program + " (pid " + std::to_string(first) + ")"));

  ::kill(first, SIGKILL);
  ASSERT_TRUE(started_count(2));
  // The wait for the second start comes first, because the end of the first program is noticed
  // only some time after the signal.
  EXPECT_THAT(logged(), HasSubstr("pid " + std::to_string(first) + " was ended by signal 9"));
  pid_t second = started()[1];
  EXPECT_TRUE(alive(second));

  manager->shutdown();
  // Nothing waits here, so `shutdown` may return only once the program has ended.
  EXPECT_FALSE(alive(second));
  EXPECT_FALSE(manager->loaded(agent()));
  // A pid left on record could lead the next app to look for a program that was stopped on
  // purpose.
  EXPECT_FALSE(fs::exists(state() + "/com.velmora.tavlo.agent.pid"));
  EXPECT_EQ(started().size(), 2u);
}

TEST_F(SupervisorTest, BacksOffWhileTheProgramKeepsExiting) {
  // With `stable_after` at an hour every exit counts as early, so the delay doubles each time
  // until it reaches the maximum.
  auto manager = supervisor({.first_delay = 1ms, .max_delay = 4ms, .stable_after = 1h});
  ASSERT_TRUE(manager->restart(agent({{"FAKE_TAVLOD_EXIT", "3"}})).ok());
  // Five starts take four restarts, after 1, 2, 4 and 4 ms. Without the limit the fourth wait
  // would be 8 ms, which the last check rules out.
  ASSERT_TRUE(started_count(5));
  manager->shutdown();
  auto log = logged();
  EXPECT_THAT(log, HasSubstr("exited with status 3; starting it again in 1 ms"));
  EXPECT_THAT(log, HasSubstr("exited with status 3; starting it again in 2 ms"));
  EXPECT_THAT(log, HasSubstr("exited with status 3; starting it again in 4 ms"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("in 8 ms")));
}

TEST_F(SupervisorTest, AProgramThatCannotStartIsAFailureNotARun) {
  auto manager = supervisor();
  Agent missing = agent();
  missing.program = folder_.path() + "/no-such-tavlod";
  auto result = manager->restart(missing);
  // The failure has to come back from `restart` itself, and the supervisor must not go on as if a
  // program were running.
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.error().message, HasSubstr("could not start"));
  EXPECT_FALSE(manager->loaded(missing));
  EXPECT_FALSE(manager->current(missing));
}

// A copy of the daemon left running by an app that crashed, started here by hand.
class EarlierDaemon {
 public:
  explicit EarlierDaemon(const Agent& agent) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry; ++entry) entries.emplace_back(*entry);
    for (const auto& [name, value] : agent.environment) entries.push_back(name + "=" + value);
    // The pointers are taken only after `entries` is complete, since a growing vector moves its
    // strings and would leave them dangling. The null pointer ends the list.
    std::vector<char*> envp;
    for (auto& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(agent.program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy's output stays out of both the test's own output and the agent's log.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    ::posix_spawn(&pid_, agent.program.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
  }
  // A test may have killed the process already. Its pid cannot be reused until it is reaped here,
  // so the second signal can't hit a stranger.
  ~EarlierDaemon() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST_F(SupervisorTest, TakesOverTheDaemonAnEarlierAppStarted) {
  EarlierDaemon earlier(agent());
  ASSERT_TRUE(started_count(1));
  record_earlier(earlier.pid());

  auto manager = supervisor();
  EXPECT_TRUE(manager->current(agent()));
  EXPECT_TRUE(manager->loaded(agent()));
  EXPECT_THAT(logged(), HasSubstr("took over " + agent().program + " (pid " +
                                  std::to_string(earlier.pid()) + ")"));
  // Taking over must not start a copy, so the earlier daemon is still the only start.
  EXPECT_EQ(started().size(), 1u);

  // Its end is seen through the pidfd although it is not our child; the zombie stays ours to reap.
  ::kill(earlier.pid(), SIGKILL);
  ASSERT_TRUE(started_count(2));
  manager->shutdown();
}

TEST_F(SupervisorTest, IgnoresARecordedIdThatNowRunsAnotherProgram) {
  // The parent of this test is certainly alive but is not the agent's program, like a recorded pid
  // that the system has since given to another process. A live pid alone must not be enough to
  // take it over.
  record_earlier(::getppid());
  auto manager = supervisor();
  EXPECT_FALSE(manager->current(agent()));
  EXPECT_FALSE(manager->loaded(agent()));
}

TEST_F(SupervisorTest, RestartReplacesTheEarlierDaemonInsteadOfRunningTwo) {
  EarlierDaemon earlier(agent());
  ASSERT_TRUE(started_count(1));
  record_earlier(earlier.pid());

  auto manager = supervisor();
  // Nothing asked about the agent beforehand, so `restart` has to find the recorded daemon by
  // itself.
  ASSERT_TRUE(manager->restart(agent()).ok());
  ASSERT_TRUE(started_count(2));
  // The earlier daemon is this test's child and not yet reaped, so it is a zombie here, which
  // `alive` counts as gone.
  EXPECT_FALSE(alive(earlier.pid()));
  EXPECT_TRUE(alive(started()[1]));
  manager->shutdown();
}

// A daemon that something else started (by hand, another manager) holds the lock. The supervisor
// watches it, whether the agent looked current or was just written, instead of starting copies
// that would only exit; it starts its own once that one ends, and leaves a found one running when
// the app quits.
TEST_F(SupervisorTest, WatchesADaemonFoundHoldingTheLockInsteadOfStartingAnother) {
  for (bool written : {false, true}) {
    SCOPED_TRACE(written ? "agent file written" : "agent file current");
    // The second round counts its starts from zero.
    fs::remove(starts());
    EarlierDaemon other(locked_agent());
    // Waiting for the start would not be enough, as the pid is written before the lock is taken.
    ASSERT_TRUE(holds_lock(other.pid()));
    {
      std::lock_guard lock(mutex_);
      logged_.clear();
    }
    auto manager = supervisor();
    if (written) {
      ASSERT_TRUE(manager->restart(locked_agent()).ok());
    } else {
      // No pid was recorded for this daemon, so only the lock can lead the supervisor to it.
      ASSERT_TRUE(manager->current(locked_agent()));
    }
    EXPECT_TRUE(manager->loaded(locked_agent()));
    EXPECT_TRUE(manager->current(locked_agent()));
    std::string found = "tavlod already runs (pid " + std::to_string(other.pid()) +
                        "), started by something else: watching it instead of starting another";
    // Found once and announced once, although several calls have asked about the agent by now.
    EXPECT_EQ(tavlo::testing::countOf(logged(), found), 1) << logged();
    // A copy that started and lost the lock would have added its pid here.
    EXPECT_EQ(started(), std::vector<pid_t>{other.pid()});

    manager->shutdown();
    EXPECT_TRUE(alive(other.pid()));
    EXPECT_THAT(logged(), HasSubstr("left pid " + std::to_string(other.pid()) + " running"));
    EXPECT_EQ(started().size(), 1u);
  }
}

TEST_F(SupervisorTest, StartsItsOwnDaemonOnceTheFoundOneEnds) {
  EarlierDaemon other(locked_agent());
  ASSERT_TRUE(holds_lock(other.pid()));
  auto manager = supervisor();
  // The found daemon holds the lock, so this restart only begins to watch it; the second start
  // comes after the kill.
  ASSERT_TRUE(manager->restart(locked_agent()).ok());
  ::kill(other.pid(), SIGKILL);
  ASSERT_TRUE(started_count(2));
  pid_t own = started()[1];
  ASSERT_TRUE(holds_lock(own));
  const std::string started_own = "started " + agent().program + " (pid " + std::to_string(own);
  // The new daemon can write its pid and take the lock before the supervisor has logged the start,
  // so the line is waited for.
  EXPECT_TRUE(eventually([&] { return logged().find(started_own) != std::string::npos; }))
      << logged();

  // A user's restart replaces what runs; the app's quit stops what it started.
  ASSERT_TRUE(manager->restart(locked_agent()).ok());
  ASSERT_TRUE(started_count(3));
  EXPECT_FALSE(alive(own));
  pid_t restarted = started()[2];
  // The new copy gets the lock only if the one it replaces has let go of it; otherwise it would
  // exit with status 1.
  ASSERT_TRUE(holds_lock(restarted));
  manager->shutdown();
  EXPECT_FALSE(alive(restarted));
  // The stop at shutdown must not be taken for an exit that calls for another start.
  EXPECT_EQ(started().size(), 3u);
}

}  // namespace
}  // namespace platform::launchd
