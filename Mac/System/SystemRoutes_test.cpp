// Lock and power answer the phone first and act a moment later, through logind's tools, which
// these tests replace with recorders (tests/fixtures/logind): nothing here locks, sleeps, restarts
// or shuts down this machine.

#include "Mac/System/SystemRoutes.h"

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Apps/testing/AppsTesting.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

struct Scheduled {
  std::chrono::milliseconds delay;
  bool onMain;
  std::function<void()> work;
};

class SystemRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/logind", 1);
    ::setenv("LOGIND_LOG", recorder().c_str(), 1);
    ::unsetenv("LOGIND_STATUS");
    ::unsetenv("XDG_SESSION_ID");
    SystemRoutes::setScheduler([this](auto delay, bool onMain, auto work) {
      std::lock_guard lock(mutex_);
      scheduled_.push_back({delay, onMain, std::move(work)});
    });
  }
  void TearDown() override {
    SystemRoutes::setScheduler(nullptr);
    for (const char* name : {"TAVLO_TOOLS_DIR", "LOGIND_LOG", "LOGIND_STATUS", "XDG_SESSION_ID"})
      ::unsetenv(name);
  }

  std::string recorder() const { return home_.path() + "/logind.log"; }
  std::string recorded() const { return testing::readText(recorder()); }
  std::vector<Scheduled> takeScheduled() {
    std::lock_guard lock(mutex_);
    return std::exchange(scheduled_, {});
  }
  static APIRequest post(const std::string& path, const std::string& body) {
    return testing::postRequest(path, body);
  }

  testing::TempHome home_;
  std::mutex mutex_;
  std::vector<Scheduled> scheduled_;
};

TEST_F(SystemRoutesTest, LockAnswersFirstThenLocksTheSessionAFifthOfASecondLater) {
  for (const char* session : {"", "7"}) {
    if (*session) ::setenv("XDG_SESSION_ID", session, 1);
    auto reply = SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    auto scheduled = takeScheduled();
    ASSERT_EQ(scheduled.size(), 1u);
    EXPECT_EQ(scheduled[0].delay, 200ms);
    EXPECT_TRUE(scheduled[0].onMain);
    EXPECT_EQ(recorded(), *session ? "loginctl lock-sessions\n" : "");
    scheduled[0].work();
  }
  EXPECT_EQ(recorded(), "loginctl lock-sessions\nloginctl lock-session 7\n");
  EXPECT_EQ(testing::countOf(home_.logText(), "  lock screen\n"), 2);
}

TEST_F(SystemRoutesTest, PowerActionsAnswerFirstThenRunLogindsToolsASecondLater) {
  ::setenv("XDG_SESSION_ID", "c2", 1);
  struct Case {
    const char* action;
    const char* recorded;
  };
  for (const auto& c : {
           Case{"sleep", "systemctl suspend\n"},
           Case{"restart", "systemctl reboot\n"},
           Case{"shutdown", "systemctl poweroff\n"},
           Case{"logout", "loginctl terminate-session c2\n"},
           Case{"restartDialog", ""},
           Case{"shutdownDialog", ""},
       }) {
    std::filesystem::remove(recorder());
    auto reply = SystemRoutes::power(post("/api/power/mac", json({{"action", c.action}}).dump()));
    EXPECT_EQ(reply.status, 200) << c.action;
    EXPECT_EQ(json::parse(reply.body), json({{"ok", true}, {"action", c.action}})) << c.action;
    auto scheduled = takeScheduled();
    ASSERT_EQ(scheduled.size(), 1u) << c.action;
    EXPECT_EQ(scheduled[0].delay, 1000ms);
    EXPECT_FALSE(scheduled[0].onMain);
    EXPECT_EQ(recorded(), "") << c.action;
    scheduled[0].work();
    EXPECT_EQ(recorded(), c.recorded) << c.action;
    EXPECT_EQ(testing::countOf(home_.logText(), std::string("  power ") + c.action + "\n"), 1);
  }
  // No desktop dialog stands in for the login window's: the phone was told yes, the log says no.
  EXPECT_EQ(testing::countOf(home_.logText(), "power restartDialog failed: -1708"), 1);
  EXPECT_EQ(testing::countOf(home_.logText(), "power shutdownDialog failed: -1708"), 1);
}

TEST_F(SystemRoutesTest, AFailedToolIsLoggedAfterTheReply) {
  ::setenv("LOGIND_STATUS", "1", 1);
  EXPECT_EQ(SystemRoutes::power(post("/api/power/mac", R"({"action":"restart"})")).status, 200);
  takeScheduled().at(0).work();
  EXPECT_EQ(recorded(), "systemctl reboot\n");
  EXPECT_EQ(testing::countOf(home_.logText(), "power restart failed: 1"), 1);
}

TEST_F(SystemRoutesTest, UnknownActionsScheduleNothing) {
  struct Case {
    APIResponse (*route)(const APIRequest&);
    const char* body;
  };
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
    auto reply = c.route(post("/api/power/mac", c.body));
    EXPECT_EQ(reply.status, 400) << c.body;
    EXPECT_EQ(reply.body, R"({"error":"unknown action"})") << c.body;
  }
  EXPECT_TRUE(takeScheduled().empty());
  EXPECT_EQ(recorded(), "");
}

TEST_F(SystemRoutesTest, TheRealTimersActAfterTheReply) {
  SystemRoutes::setScheduler(nullptr);
  EXPECT_EQ(SystemRoutes::lock(post("/api/mac", R"({"action":"lock"})")).status, 200);
  EXPECT_EQ(SystemRoutes::power(post("/api/power/mac", R"({"action":"sleep"})")).status, 200);
  EXPECT_TRUE(testing::eventually([&] {
    return recorded() == "loginctl lock-sessions\nsystemctl suspend\n";
  })) << recorded();
}

TEST(FourCC, PutsTheFirstLetterInTheHighByte) {
  EXPECT_EQ(SystemRoutes::fourCC("rest"), 0x72657374u);
  EXPECT_EQ(SystemRoutes::fourCC("rlgo"), 0x726c676fu);
  EXPECT_EQ(SystemRoutes::fourCC(""), 0u);
}

}  // namespace
}  // namespace tavlo
