// Lock and power answer the phone first and act a moment later, through logind's tools and its
// Manager, which these tests replace with recorders (tests/fixtures/logind, and stand-ins on
// private buses): nothing here locks, sleeps, restarts or shuts down this machine.

#include "Mac/System/SystemRoutes.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Apps/testing/AppsTesting.h"
#include "platform/power/testing/fake_bus.h"
#include "tests/support/files.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::power::testing::FakeService;
using platform::power::testing::PrivateBus;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The start of each call the fake logind records. Arguments follow the method name, so a reboot
// request reads "org.freedesktop.login1.Manager.Reboot false".
const std::string kManager = "org.freedesktop.login1.Manager.";

// One call to the scheduler, kept instead of run, so that a test can look at the delay and the
// thread and then run `work` when it chooses.
struct Scheduled {
  std::chrono::milliseconds delay;
  bool onMain;
  std::function<void()> work;
};

// Surrounds the routes with recorders. The tools directory holds scripts whose command lines end
// up in recorder(), and the scheduler only stores work in scheduled_. A test can therefore tell
// what happened before the reply from what is left for later.
class SystemRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/logind", 1);
    ::setenv("LOGIND_LOG", recorder().c_str(), 1);
    ::unsetenv("LOGIND_STATUS");
    ::unsetenv("XDG_SESSION_ID");
    // The scheduler is shared by the whole process and this lambda holds `this`, so TearDown must
    // replace it before the fixture goes away.
    SystemRoutes::setScheduler([this](auto delay, bool onMain, auto work) {
      std::lock_guard lock(mutex_);
      scheduled_.push_back({delay, onMain, std::move(work)});
    });
  }
  void TearDown() override {
    // An empty scheduler makes setScheduler put the real one back.
    SystemRoutes::setScheduler(nullptr);
    for (const char* name : {"TAVLO_TOOLS_DIR", "LOGIND_LOG", "LOGIND_STATUS", "XDG_SESSION_ID"})
      ::unsetenv(name);
  }

  std::string recorder() const { return home_.path() + "/logind.log"; }
  std::string recorded() const { return testing::readText(recorder()); }
  // Empties the list as it reads it, so in a loop each case sees only the work it scheduled
  // itself.
  std::vector<Scheduled> takeScheduled() {
    std::lock_guard lock(mutex_);
    return std::exchange(scheduled_, {});
  }
  static APIRequest post(const std::string& path, const std::string& body) {
    return testing::postRequest(path, body);
  }

  // A stand-in for logind on a private system bus, whose CanReboot and CanPowerOff say `answer`
  // (none: no logind on the bus at all); with `refuseActs` it refuses Reboot and PowerOff. It
  // leaves the bus when it is destroyed.
  std::unique_ptr<FakeService> startLogind(const char* answer, bool refuseActs = false) {
    // One bus serves the whole test, while the fake logind on it may come and go between cases.
    if (!systemBus_) systemBus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::system);
    EXPECT_FALSE(systemBus_->address().empty()) << "dbus-daemon did not start";
    // The bus is already up at this point, so "no logind" is tested as a bus where nobody owns the
    // name, not as a missing bus.
    if (!answer) return nullptr;
    return std::make_unique<FakeService>(
        systemBus_->address(), "org.freedesktop.login1",
        [answer = std::string(answer), refuseActs](const std::string& method) {
          // Matches CanReboot and CanPowerOff but not Reboot or PowerOff. In a Reply the error
          // name comes first and the text answer second.
          if (method.find(".Can") != std::string::npos)
            return FakeService::Reply{std::nullopt, answer};
          // Checked after the questions, so a logind that refuses to act still answers them; that
          // is how a failure after the reply is brought about.
          if (refuseActs)
            return FakeService::Reply{"org.freedesktop.DBus.Error.AccessDenied", std::nullopt};
          return FakeService::Reply{};
        });
  }
  // A private session bus, without a session manager until one is started on it.
  void startSessionBus() {
    if (!sessionBus_) sessionBus_ = std::make_unique<PrivateBus>(PrivateBus::Kind::session);
    EXPECT_FALSE(sessionBus_->address().empty()) << "dbus-daemon did not start";
  }
  // A stand-in for GNOME's session manager on a private session bus.
  std::unique_ptr<FakeService> startSessionManager() {
    startSessionBus();
    return std::make_unique<FakeService>(sessionBus_->address(), "org.gnome.SessionManager",
                                         [](const std::string&) { return FakeService::Reply{}; });
  }

  testing::TempHome home_;
  std::mutex mutex_;
  std::vector<Scheduled> scheduled_;
  // The fake services are locals of the test bodies, so they leave before the buses are destroyed
  // with the fixture.
  std::unique_ptr<PrivateBus> systemBus_;
  std::unique_ptr<PrivateBus> sessionBus_;
};

TEST_F(SystemRoutesTest, LockLocksTheSessionBeforeItAnswers) {
  // Without a session id all sessions are locked, with "7" only that one. The recorder is not
  // cleared between the rounds, so both command lines are expected at the end.
  for (const char* session : {"", "7"}) {
    if (*session) ::setenv("XDG_SESSION_ID", session, 1);
    auto reply = SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // Nothing was scheduled, so the lock recorded below must have run inside the call.
    EXPECT_TRUE(takeScheduled().empty());
  }
  EXPECT_EQ(recorded(), "loginctl lock-sessions\nloginctl lock-session 7\n");
  EXPECT_EQ(testing::countOf(home_.logText(), "  lock screen\n"), 2);
}

TEST_F(SystemRoutesTest, ALockOrASleepThatNothingCarriesOutIsAFailureWithItsReason) {
  {
    // Here the tool is found but exits with 1. The inner scope ends that before the second half,
    // where the tool is not found at all.
    testing::ScopedEnv refuses("LOGIND_STATUS", "1");
    auto reply = SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, R"({"error":"no screen locker answered on this Mac"})");
  }
  // No loginctl or systemctl among the tools or on PATH.
  testing::TempDir empty;
  testing::ScopedEnv tools("TAVLO_TOOLS_DIR", empty.path().c_str());
  // Both places must be empty, or the machine's own loginctl could be found and really lock the
  // screen.
  testing::ScopedEnv path("PATH", empty.path().c_str());
  auto locked = SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})"));
  EXPECT_EQ(locked.status, 500);
  EXPECT_EQ(locked.body, R"({"error":"no screen locker answered on this Mac"})");
  // One line from the tool that refused and one from the tool that was missing.
  EXPECT_EQ(testing::countOf(home_.logText(), "  lock: no screen locker answered\n"), 2);
  auto slept = SystemRoutes::power(post("/api/power/mac", R"({"action":"sleep"})"));
  // Sleep answers 501 where the lock answers 500, because power() first asks can_sleep() and
  // reports that nothing offers it.
  EXPECT_EQ(slept.status, 501);
  EXPECT_EQ(slept.body, R"({"error":"nothing on this Mac can put it to sleep"})");
  EXPECT_TRUE(takeScheduled().empty());
}

TEST_F(SystemRoutesTest, PowerActionsAnswerFirstThenActASecondLater) {
  ::setenv("XDG_SESSION_ID", "c2", 1);
  auto logind = startLogind("yes");
  auto gnome = startSessionManager();
  struct Case {
    const char* action;
    const char* recorded;
    Strings logind;  // logind's calls, after the route's and after the delayed work
  };
  // Sleep and logout go through the command line tools and leave logind's call list alone. Restart
  // and shutdown go over the bus and leave the recorder empty.
  for (const auto& c : {
           Case{"sleep", "systemctl suspend\n", {}},
           Case{"logout", "loginctl terminate-session c2\n", {}},
           Case{"restart", "", {kManager + "CanReboot", kManager + "Reboot false"}},
           Case{"shutdown", "", {kManager + "CanPowerOff", kManager + "PowerOff false"}},
       }) {
    // The recorder can be cleared for each case but logind's call list keeps growing, so `before`
    // marks where this case begins. For restart it is 0 and for shutdown 2, after CanReboot and
    // Reboot.
    std::filesystem::remove(recorder());
    auto before = logind->calls().size();
    auto reply = SystemRoutes::power(post("/api/power/mac", json({{"action", c.action}}).dump()));
    EXPECT_EQ(reply.status, 200) << c.action;
    EXPECT_EQ(json::parse(reply.body), json({{"ok", true}, {"action", c.action}})) << c.action;
    auto scheduled = takeScheduled();
    ASSERT_EQ(scheduled.size(), 1u) << c.action;
    EXPECT_EQ(scheduled[0].delay, 1000ms);
    EXPECT_FALSE(scheduled[0].onMain);
    EXPECT_EQ(recorded(), "") << c.action;
    // Before the delayed work runs, restart and shutdown have only asked whether they may.
    EXPECT_EQ(logind->calls().size() - before, c.logind.empty() ? 0u : 1u) << "only the question";
    scheduled[0].work();
    EXPECT_EQ(recorded(), c.recorded) << c.action;
    auto calls = logind->calls();
    EXPECT_EQ(Strings(calls.begin() + before, calls.end()), c.logind) << c.action;
    // The log is not cleared, but each action appears in one case only, and the closing newline
    // keeps "failed" lines out of the count.
    EXPECT_EQ(testing::countOf(home_.logText(), std::string("  power ") + c.action + "\n"), 1);
  }
  // A session manager is running, yet the plain actions must not go through the desktop.
  EXPECT_TRUE(gnome->calls().empty());
}

// A dialog changes nothing by itself: the desktop shows it before the phone hears yes.
TEST_F(SystemRoutesTest, TheDialogsAreTheDesktopsOwnShownBeforeTheReply) {
  auto gnome = startSessionManager();
  for (const char* action : {"restartDialog", "shutdownDialog"}) {
    auto reply = SystemRoutes::power(post("/api/power/mac", json({{"action", action}}).dump()));
    EXPECT_EQ(reply.status, 200) << action;
    EXPECT_EQ(json::parse(reply.body), json({{"ok", true}, {"action", action}}));
    EXPECT_EQ(testing::countOf(home_.logText(), std::string("  power ") + action + "\n"), 1);
  }
  // The dialogs were shown inside the calls, so no work is left for later.
  EXPECT_TRUE(takeScheduled().empty());
  EXPECT_EQ(gnome->calls(),
            (Strings{"org.gnome.SessionManager.Reboot", "org.gnome.SessionManager.Shutdown"}));
}

// What this Mac cannot do is refused with the reason, and nothing is scheduled: never a yes that
// only the log takes back.
TEST_F(SystemRoutesTest, WhatThisMacCannotDoIsRefusedWithTheReason) {
  struct Case {
    const char* action;
    const char* logind;  // CanReboot's answer; nullptr: no logind on the bus
    int status;
    const char* error;
  };
  // A missing logind gives 501, since nothing offers the action, while one that answers
  // "challenge" or "no" gives 500. The dialogs get 501 even with a willing logind, because they
  // need a session manager and the session bus has none.
  for (const auto& c : {
           Case{"restart", nullptr, 501, "nothing on this Mac can restart it"},
           Case{"shutdown", nullptr, 501, "nothing on this Mac can shut it down"},
           Case{"restart", "challenge", 500, "this Mac wants a password at its screen to restart"},
           Case{"shutdown", "no", 500, "this Mac doesn't let Tavlo shut it down"},
           Case{"restartDialog", "yes", 501, "this Mac has no restart dialog to show"},
           Case{"shutdownDialog", "yes", 501, "this Mac has no shut-down dialog to show"},
       }) {
    SCOPED_TRACE(std::string(c.action) + " " + (c.logind ? c.logind : "(no logind)"));
    // Lives for one round only, so the earlier answer is off the bus before the next fake logind
    // takes the name.
    auto logind = startLogind(c.logind);
    startSessionBus();
    auto reply = SystemRoutes::power(post("/api/power/mac", json({{"action", c.action}}).dump()));
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(json::parse(reply.body), json({{"error", c.error}}));
    EXPECT_TRUE(takeScheduled().empty());
    EXPECT_EQ(testing::countOf(home_.logText(), std::string("power ") + c.action + " refused: "),
              1);
    // Restart and shutdown each come up twice, so a log kept from the earlier round would make the
    // count 2.
    std::filesystem::remove(home_.logPath());
  }
}

TEST_F(SystemRoutesTest, AFailureAfterTheReplyIsLogged) {
  // Logind says yes to the question, so the restart is promised and fails only when its work runs.
  // The status set below makes the tools behind logout and sleep fail as well.
  auto logind = startLogind("yes", /*refuseActs=*/true);
  ::setenv("LOGIND_STATUS", "1", 1);
  for (const char* action : {"logout", "restart", "sleep"}) {
    auto reply = SystemRoutes::power(post("/api/power/mac", json({{"action", action}}).dump()));
    EXPECT_EQ(reply.status, 200) << action;
    // at() throws when nothing was scheduled, so the test fails there instead of reading past the
    // end.
    takeScheduled().at(0).work();
  }
  // With no session id set, logout ends all sessions of the user by uid. The restart leaves no
  // line here because it goes over the bus.
  EXPECT_EQ(recorded(),
            "loginctl terminate-user " + std::to_string(::getuid()) + "\nsystemctl suspend\n");
  // The 1 is the exit status given to the tools through LOGIND_STATUS.
  EXPECT_EQ(testing::countOf(home_.logText(), "power logout failed: 1"), 1);
  EXPECT_EQ(testing::countOf(home_.logText(), "power sleep failed: 1"), 1);
  EXPECT_EQ(
      testing::countOf(home_.logText(),
                       "power restart failed: couldn't restart this Mac: refused by the test"),
      1);
}

TEST_F(SystemRoutesTest, UnknownActionsScheduleNothing) {
  struct Case {
    APIResponse (*route)(const APIRequest&);
    const char* body;
  };
  // Covers wrong case, the other route's action, a value that is not text, and bodies that are
  // empty or not JSON. All must end in the same 400.
  for (const auto& c : {
           Case{SystemRoutes::lock, R"({"action":"Lock"})"},
           Case{SystemRoutes::lock, ""},
           Case{SystemRoutes::lock, R"({"action":["lock"]})"},
           Case{SystemRoutes::lock, R"({"action":"sleep"})"},
           Case{SystemRoutes::power, R"({"action":"lock"})"},
           Case{SystemRoutes::power, R"({"action":"Sleep"})"},
           Case{SystemRoutes::power, "not json"},
           Case{SystemRoutes::power, R"({"action":true})"},
       }) {
    // The path is the same even for the lock cases, as the handlers are called directly and read
    // only the body.
    auto reply = c.route(post("/api/power/mac", c.body));
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, R"({"error":"unknown action"})") << c.body;
  }
  EXPECT_TRUE(takeScheduled().empty());
  EXPECT_EQ(recorded(), "");
}

TEST_F(SystemRoutesTest, TheRealTimerSleepsAfterTheReply) {
  // Drops the recording scheduler, so the sleep runs through the real delay.
  SystemRoutes::setScheduler(nullptr);
  EXPECT_EQ(SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})")).status, 200);
  EXPECT_EQ(SystemRoutes::power(post("/api/power/mac", R"({"action":"sleep"})")).status, 200);
  // The lock runs inside its call and the sleep a second later, so the order of the lines is
  // fixed. Waiting also keeps the recording tools in place until the sleep has run; after TearDown
  // it would no longer find them.
  EXPECT_TRUE(testing::eventually([&] {
    return recorded() == "loginctl lock-sessions\nsystemctl suspend\n";
  })) << recorded();
}

TEST(FourCC, PutsTheFirstLetterInTheHighByte) {
  // Each letter shifts the earlier ones up by 8 bits: 0x72, 0x7265, 0x726573, 0x72657374. An empty
  // text never enters the loop and stays 0.
  EXPECT_EQ(SystemRoutes::fourCC("rest"), 0x72657374u);
  EXPECT_EQ(SystemRoutes::fourCC("rlgo"), 0x726c676fu);
  EXPECT_EQ(SystemRoutes::fourCC(""), 0u);
}

}  // namespace
}  // namespace tavlo
