/*
 * Drives the installer's static operations against a temporary home and a fake `systemctl`, then
 * checks the traces they leave: the agent file, the recorded calls, the user unit and the app's
 * log. Environment variables point the tool lookup at the fake and steer how it answers. Where an
 * update is tested, `ensure()` first brings the agent to a current state, one thing is changed,
 * the calls so far are forgotten, and a second call is judged by what it alone records. `reload()`
 * spells out the calls of one successful restart for those comparisons.
 */
#include "Mac/Setup/ServerInstaller.h"

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/defaults/plist.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

namespace fs = std::filesystem;
using platform::Plist;
using testing::countOf;
using testing::readText;
using testing::TempHome;

// A closing newline adds no empty last line, and empty text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A temporary home with a daemon inside an app bundle, and the fake systemctl, standing for a
// systemd user manager, that records its calls.
class ServerInstallerTest : public ::testing::Test {
 public:
  // Environment variables outlive a test within one process, so the fake's switches are cleared
  // here: a value left by an earlier test would change how many checks or tries are recorded.
  // XDG_CONFIG_HOME is cleared too, because `unitPath()` expects the unit under the home's own
  // .config.
  ServerInstallerTest() {
    daemon_ = makeDaemon("Tavlo.app", "#!/bin/sh\n");
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/systemctl", 1);
    ::setenv("SYSTEMCTL_LOG", systemctlLog().c_str(), 1);
    ::unsetenv("SYSTEMCTL_ACTIVE_CHECKS");
    ::unsetenv("SYSTEMCTL_ENABLE_FAILURES");
    ::unsetenv("SYSTEMCTL_NO_MANAGER");
    ::unsetenv("XDG_CONFIG_HOME");
  }

  std::string makeDaemon(const std::string& bundle, const std::string& content) {
    fs::path bin = fs::path(home_.path()) / bundle / "Contents/MacOS";
    fs::create_directories(bin);
    // The stream is a temporary that closes at the end of this statement, so the content is in the
    // file before its size goes into a build stamp.
    std::ofstream(bin / "tavlod") << content;
    fs::permissions(bin / "tavlod", fs::perms::owner_all);
    return (bin / "tavlod").string();
  }

  std::string systemctlLog() const { return home_.path() + "/systemctl.log"; }
  // The calls that change or ask the manager; its one "show-environment" when it is chosen is
  // left out.
  std::vector<std::string> systemctlCalls() const {
    auto calls = lines(readText(systemctlLog()));
    // The manager object is kept for the life of the process, so which test records this probe
    // depends on which one uses the manager first. Without the erase, the expected calls would
    // depend on the order of the tests.
    std::erase(calls, "--user show-environment");
    return calls;
  }
  void forgetCalls() const { fs::remove(systemctlLog()); }

  static constexpr const char* kUnit = "com.velmora.tavlo.agent.service";
  std::string unitPath() const { return home_.path() + "/.config/systemd/user/" + kUnit; }
  // launchctl's bootout, `checks` prints and a bootstrap, as the user manager is asked them.
  std::vector<std::string> reload(int checks) const {
    std::vector<std::string> calls{std::string("--user stop ") + kUnit};
    // The count includes the check that ends the wait: SYSTEMCTL_ACTIVE_CHECKS at 2 gives three
    // checks, and unset gives one.
    for (int i = 0; i < checks; ++i)
      calls.push_back(std::string("--user is-active --quiet ") + kUnit);
    calls.push_back("--user daemon-reload");
    calls.push_back(std::string("--user enable --now ") + kUnit);
    return calls;
  }

  // Throws when the file can't be read as a property list, so a test that gets a value here also
  // knows that the file parses.
  Plist agent() const { return Plist::readFile(ServerInstaller::agentPath()).value(); }
  // Needs the LaunchAgents folder to exist, since a stream creates no folders; callers run
  // `ensure()` first.
  void writeAgent(const Plist& plist) const {
    std::ofstream(ServerInstaller::agentPath()) << plist.xml();
  }

  // The members are public because the case functions below reach them through a
  // `ServerInstallerTest&`, which code in a derived test class may not do with protected ones.
  TempHome home_;
  std::string daemon_;
};

TEST_F(ServerInstallerTest, InstallsTheAgentAndLoadsIt) {
  ::setenv("SYSTEMCTL_ACTIVE_CHECKS", "2", 1);
  ServerInstaller::ensure(daemon_);

  EXPECT_EQ(ServerInstaller::agentPath(),
            home_.path() + "/Library/LaunchAgents/com.velmora.tavlo.agent.plist");
  Plist plist = agent();
  struct stat st {};
  ASSERT_EQ(::stat(daemon_.c_str(), &st), 0);
  // Built here from `stat` instead of being read back from the file: the 10 bytes of "#!/bin/sh\n"
  // give "<seconds>-10".
  std::string stamp = std::to_string(st.st_mtim.tv_sec) + "-" + std::to_string(st.st_size);
  std::string daemonLog = home_.path() + "/Library/Logs/tavlod.log";

  // Pins the total, so an entry added to the agent file fails here until it gets its own check.
  EXPECT_EQ(plist.entries().size(), 10u);
  EXPECT_EQ(plist.get("Label")->stringValue(), "com.velmora.tavlo.agent");
  ASSERT_EQ(plist.get("ProgramArguments")->items().size(), 1u);
  EXPECT_EQ(plist.get("ProgramArguments")->items()[0].stringValue(), daemon_);
  EXPECT_EQ(plist.get("RunAtLoad")->boolValue(), true);
  EXPECT_EQ(plist.get("KeepAlive")->boolValue(), true);
  EXPECT_EQ(plist.get("ThrottleInterval")->integerValue(), 5u);
  EXPECT_EQ(plist.get("LimitLoadToSessionType")->stringValue(), "Aqua");
  EXPECT_EQ(plist.get("ProcessType")->stringValue(), "Interactive");
  EXPECT_EQ(plist.get("EnvironmentVariables")->entries().size(), 1u);
  EXPECT_EQ(plist.get("EnvironmentVariables")->get("TAVLO_SERVER_BUILD")->stringValue(), stamp);
  EXPECT_EQ(plist.get("StandardOutPath")->stringValue(), daemonLog);
  EXPECT_EQ(plist.get("StandardErrorPath")->stringValue(), daemonLog);
  EXPECT_NE(readText(ServerInstaller::agentPath()).find("<?xml"), std::string::npos);

  EXPECT_EQ(systemctlCalls(), reload(3));
  EXPECT_EQ(countOf(home_.logText(), "  tavlod LaunchAgent now runs " + daemon_ + "\n"), 1);
  // The user unit carries the agent's meaning: this program, kept alive, logging to its file.
  std::string unit = readText(unitPath());
  // The braced list needs one element type, hence the explicit `std::string` around the plain
  // literals. RestartSec=5 comes from the agent's ThrottleInterval.
  for (std::string line :
       {"ExecStart=\"" + daemon_ + "\"", "Environment=\"TAVLO_SERVER_BUILD=" + stamp + "\"",
        std::string("Restart=always"), std::string("RestartSec=5"),
        "StandardOutput=append:" + daemonLog, std::string("WantedBy=default.target")}) {
    EXPECT_NE(unit.find(line + "\n"), std::string::npos) << line;
  }
  EXPECT_EQ(countOf(home_.logText(), "tavlod is kept running by the systemd user manager"), 1);
}

// RunAtLoad is neither compared by `isCurrent` nor passed on by `agentOf`, so both the file and
// the manager count as current. A rewrite would show, as it would set the entry back to true.
TEST_F(ServerInstallerTest, LeavesACurrentAgentAloneWhateverItsOtherEntriesSay) {
  ServerInstaller::ensure(daemon_);
  // The user turned RunAtLoad off by hand: the compared entries still match.
  writeAgent(agent().with("RunAtLoad", Plist::boolean(false)));
  forgetCalls();

  ServerInstaller::ensure(daemon_);

  EXPECT_EQ(agent().get("RunAtLoad")->boolValue(), false);
  EXPECT_TRUE(systemctlCalls().empty());
  EXPECT_EQ(countOf(home_.logText(), "now runs"), 1);
}

TEST_F(ServerInstallerTest, RewritesAndReloadsWhenAComparedEntryDiffers) {
  struct Case {
    const char* name;
    std::function<void(ServerInstallerTest&)> change;
  };
  // The cases run in order in one home, and `daemon_` stays at the moved path after the first. The
  // appended "# update\n" takes the file from 10 to 19 bytes, so the stamp differs even within the
  // same second.
  std::vector<Case> cases = {
      {"app moved",
       [](ServerInstallerTest& t) { t.daemon_ = t.makeDaemon("Moved/Tavlo.app", "#!/bin/sh\n"); }},
      {"daemon replaced by a bigger one",
       [](ServerInstallerTest& t) { std::ofstream(t.daemon_, std::ios::app) << "# update\n"; }},
      {"daemon touched",
       [](ServerInstallerTest& t) {
         // The stamp holds whole seconds, so the shift must be at least one second to be sure to
         // show. An older time counts as a change too, as stamps are compared for equality.
         fs::last_write_time(t.daemon_, fs::last_write_time(t.daemon_) - std::chrono::hours(1));
       }},
      {"no ProcessType",
       [](ServerInstallerTest& t) { t.writeAgent(t.agent().without("ProcessType")); }},
      {"other ProcessType",
       [](ServerInstallerTest& t) {
         t.writeAgent(t.agent().with("ProcessType", Plist::string("Background")));
       }},
      {"arguments not all strings",
       [](ServerInstallerTest& t) {
         // The first argument still names the daemon, so only the check that all items are strings
         // can reject this file.
         t.writeAgent(t.agent().with("ProgramArguments",
                                     Plist::array({Plist::string(t.daemon_), Plist::integer(1)})));
       }},
      {"environment not all strings",
       [](ServerInstallerTest& t) {
         // TAVLO_SERVER_BUILD stays correct here; the value that is no string is what makes the
         // file outdated.
         auto environment = t.agent().get("EnvironmentVariables")->with("X", Plist::boolean(true));
         t.writeAgent(t.agent().with("EnvironmentVariables", environment));
       }},
      {"not a dictionary", [](ServerInstallerTest& t) { t.writeAgent(Plist::array({})); }},
      {"not a property list",
       [](ServerInstallerTest&) { std::ofstream(ServerInstaller::agentPath()) << "{}"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets up a current agent, so that the rewrite below can only be due to this case's change.
    ServerInstaller::ensure(daemon_);
    c.change(*this);
    forgetCalls();

    ServerInstaller::ensure(daemon_);

    EXPECT_EQ(agent().get("ProgramArguments")->items()[0].stringValue(), daemon_);
    EXPECT_EQ(agent().get("ProcessType")->stringValue(), "Interactive");
    // The file is built afresh, not patched, so an entry that a case removed is back.
    EXPECT_EQ(agent().entries().size(), 10u);
    EXPECT_EQ(systemctlCalls(), reload(1));
  }
}

TEST_F(ServerInstallerTest, WithoutABundledDaemonLeavesTheAgentAsItIs) {
  fs::create_directories(fs::path(ServerInstaller::agentPath()).parent_path());
  std::ofstream(ServerInstaller::agentPath()) << "old";

  // Returns before the file is read, so even content that is no property list survives.
  ServerInstaller::ensure(std::nullopt);

  EXPECT_EQ(readText(ServerInstaller::agentPath()), "old");
  EXPECT_TRUE(systemctlCalls().empty());
  EXPECT_EQ(countOf(home_.logText(), "  no bundled tavlod; leaving the LaunchAgent as it is\n"), 1);
}

TEST_F(ServerInstallerTest, AFailedWriteIsReportedAndNothingIsReloaded) {
  // A folder where the agent file belongs cannot be replaced by a file.
  fs::create_directories(ServerInstaller::agentPath());

  // The folder can't be read as an agent file, so a write is tried and fails; `ensure()` then
  // returns before it logs the new program or restarts.
  ServerInstaller::ensure(daemon_);

  EXPECT_TRUE(fs::is_directory(ServerInstaller::agentPath()));
  EXPECT_TRUE(systemctlCalls().empty());
  std::string log = home_.logText();
  EXPECT_EQ(countOf(log, "  couldn't write the LaunchAgent: could not write " +
                             ServerInstaller::agentPath() + ": "),
            1);
  EXPECT_EQ(countOf(log, "now runs"), 0);
}

// A matching file isn't enough to skip the work: `ensure()` also asks the manager whether its own
// state is current, and the removed unit makes that answer no.
TEST_F(ServerInstallerTest, AMissingUserUnitIsWrittenAndLoadedAlthoughTheAgentFileIsCurrent) {
  ServerInstaller::ensure(daemon_);
  fs::remove(unitPath());
  forgetCalls();

  ServerInstaller::ensure(daemon_);

  EXPECT_TRUE(fs::exists(unitPath()));
  EXPECT_EQ(systemctlCalls(), reload(1));
}

TEST_F(ServerInstallerTest, RestartWaitsAtMostTwentyChecksAndTriesLoadingThreeTimes) {
  ServerInstaller::ensure(daemon_);
  // The first load has to succeed before the switches below are set, and its calls must not add to
  // the counts.
  forgetCalls();
  ::setenv("SYSTEMCTL_ACTIVE_CHECKS", "100", 1);
  ::setenv("SYSTEMCTL_ENABLE_FAILURES", "100", 1);
  ServerInstaller::restart();

  auto calls = systemctlCalls();
  EXPECT_EQ(countOf(readText(systemctlLog()), "is-active "), 20);
  EXPECT_EQ(countOf(readText(systemctlLog()), "enable "), 3);
  EXPECT_EQ(calls.front(), std::string("--user stop ") + kUnit);
  EXPECT_EQ(
      countOf(home_.logText(), "couldn't load the tavlod LaunchAgent: systemctl couldn't start " +
                                   std::string(kUnit)),
      1);
}

TEST_F(ServerInstallerTest, RestartStopsAtTheFirstSuccessfulLoad) {
  ServerInstaller::ensure(daemon_);
  forgetCalls();
  ::setenv("SYSTEMCTL_ENABLE_FAILURES", "1", 1);
  ServerInstaller::restart();

  // `reload(1)` ends with daemon-reload and enable. Each push takes the last but one element:
  // index 2 of 4 is daemon-reload, then index 3 of 5 is enable. So the second try repeats both
  // calls, but neither the stop nor the check.
  auto expected = reload(1);
  expected.push_back(expected[expected.size() - 2]);
  expected.push_back(expected[expected.size() - 2]);
  EXPECT_EQ(systemctlCalls(), expected);
}

TEST_F(ServerInstallerTest, RestartWithoutAnAgentFileLoadsNothing) {
  ServerInstaller::restart();
  EXPECT_TRUE(systemctlCalls().empty());
  EXPECT_EQ(
      countOf(home_.logText(), "no LaunchAgent file names tavlod, so there is nothing to load"), 1);
}

// Why the daemon is not running, as its log's last line says it: without the line's time and
// level, without the bare "tavlod: " of a line written to standard error, on one line, in bounds.
TEST(ServerInstallerLog, TheLastLineOfTheDaemonsLogIsShownWithoutItsTimeAndLevel) {
  struct Case {
    std::string log;
    std::string shown;
  };
  // The time takes 27 characters, the level is padded to 5, and a space follows each, so 34 are
  // cut. Trailing line ends are dropped first, which is why an empty last line isn't the one
  // shown. The escape character becomes a space, and 400 characters are cut to 300.
  const Case cases[] = {
      {"2026-12-18T07:00:00.000001Z  INFO tavlod 1.0.0 listening on https://:8777\n"
       "2026-12-18T07:01:00.123456Z ERROR port 8777 is in use: is another tavlod running?\n",
       "port 8777 is in use: is another tavlod running?"},
      {"tavlod: TLS setup failed: no key\n\n", "TLS setup failed: no key"},
      {"a line without its end", "a line without its end"},
      {"first\r\nsecond\x1b[31m red\r\n", "second [31m red"},
      {std::string(400, 'x') + "\n", std::string(300, 'x')},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(ServerInstaller::lastLogLine(c.log), c.shown);
  }
}

TEST_F(ServerInstallerTest, SaysWhyTheDaemonIsNotRunningFromItsLog) {
  EXPECT_EQ(ServerInstaller::whyNotRunning(), "");
  fs::create_directories(home_.path() + "/Library/Logs");
  // The file has 10055 bytes, of which the last 4096 are read: 4041 dots, a newline and the 54
  // bytes of the error line. The cut falls inside the dots, so the last line is still whole.
  std::ofstream(home_.path() + "/Library/Logs/tavlod.log")
      << std::string(10000, '.') << "\n2026-12-18T07:01:00.123456Z ERROR port 8777 is in use\n";
  EXPECT_EQ(ServerInstaller::whyNotRunning(), "its log ends with: port 8777 is in use");
}

}  // namespace
}  // namespace tavlo
