#include "platform/power/power.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/power/session.h"
#include "platform/power/testing/fake_bus.h"
#include "tests/support/scoped_env.h"

namespace platform::power {
namespace {

TEST(StandInPower, CountsWhatItHoldsAndFailsWhenTold) {
  ::unsetenv("TAVLO_POWER_FAIL");
  auto power = create_stand_in();
  auto first = power->prevent_idle_sleep("Tavlo: Keep awake");
  auto second = power->prevent_idle_sleep("Tavlo: Keep awake");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(power->held_count(), 2u);
  power->release(*first);
  power->release(*first);  // a second release of the same id changes nothing
  power->release(12345);
  EXPECT_EQ(power->held_count(), 1u);

  for (auto [setting, status] : {std::pair{"-536870199", -536870199}, {"garbage", kGeneralError}}) {
    ::setenv("TAVLO_POWER_FAIL", setting, 1);
    auto refused = power->prevent_idle_sleep("Tavlo: Keep awake");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, status);
  }
  ::unsetenv("TAVLO_POWER_FAIL");
  EXPECT_EQ(power->held_count(), 1u);
}

// A private message bus with a stand-in for logind's Manager on it: it records each Inhibit call
// and answers with the write end of a pipe, whose read end tells when the caller lets go.
class FakeLogindTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(bus_.address().empty()) << "dbus-daemon did not start"; }

  void TearDown() override {
    stop_ = true;
    if (logind_.joinable()) logind_.join();
    for (int fd : read_ends_) ::close(fd);
  }

  // Puts the fake logind on the bus; `refuse` makes it answer every Inhibit with an error.
  void start_logind(bool refuse = false) {
    refuse_ = refuse;
    std::atomic<bool> named = false;
    logind_ = std::thread([this, &named] {
      DBusError error;
      dbus_error_init(&error);
      DBusConnection* connection = dbus_connection_open_private(bus_.address().c_str(), &error);
      if (!connection || !dbus_bus_register(connection, &error) ||
          dbus_bus_request_name(connection, "org.freedesktop.login1", 0, &error) !=
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        ADD_FAILURE() << "fake logind: " << (error.message ? error.message : "no connection");
        named = true;
        return;
      }
      dbus_connection_add_filter(connection, &FakeLogindTest::on_message, this, nullptr);
      named = true;
      while (!stop_ && dbus_connection_read_write_dispatch(connection, 50)) {
      }
      dbus_connection_close(connection);
      dbus_connection_unref(connection);
    });
    while (!named) std::this_thread::yield();
  }

  static DBusHandlerResult on_message(DBusConnection* connection, DBusMessage* message,
                                      void* data) {
    auto* self = static_cast<FakeLogindTest*>(data);
    if (!dbus_message_is_method_call(message, "org.freedesktop.login1.Manager", "Inhibit")) {
      return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    const char *what = "", *who = "", *why = "", *mode = "";
    dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &what, DBUS_TYPE_STRING, &who,
                          DBUS_TYPE_STRING, &why, DBUS_TYPE_STRING, &mode, DBUS_TYPE_INVALID);
    DBusMessage* reply = nullptr;
    {
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back(std::string(what) + "|" + who + "|" + why + "|" + mode);
      if (self->refuse_) {
        reply = dbus_message_new_error(message, DBUS_ERROR_ACCESS_DENIED, "not allowed");
      } else {
        int ends[2];
        if (::pipe(ends) != 0) return DBUS_HANDLER_RESULT_NEED_MEMORY;
        reply = dbus_message_new_method_return(message);
        dbus_message_append_args(reply, DBUS_TYPE_UNIX_FD, &ends[1], DBUS_TYPE_INVALID);
        ::close(ends[1]);  // the message holds its own copy
        self->read_ends_.push_back(ends[0]);
      }
    }
    dbus_connection_send(connection, reply, nullptr);
    dbus_message_unref(reply);
    return DBUS_HANDLER_RESULT_HANDLED;
  }

  // Whether every holder of the `index`th inhibitor handed out has let it go, waiting up to
  // `wait_ms` for the last one (the bus closes its own copy a moment after passing it on).
  bool let_go(size_t index, int wait_ms) {
    std::lock_guard lock(mutex_);
    pollfd p{read_ends_.at(index), POLLIN, 0};
    return ::poll(&p, 1, wait_ms) == 1;
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  // Published as the system bus while the test runs.
  testing::PrivateBus bus_{testing::PrivateBus::Kind::system};
  std::thread logind_;
  std::atomic<bool> stop_ = false;
  bool refuse_ = false;
  std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<int> read_ends_;
};

TEST_F(FakeLogindTest, HoldsTheIdleInhibitorUntilReleased) {
  start_logind();
  auto power = create_logind();
  ASSERT_NE(power, nullptr);
  auto id = power->prevent_idle_sleep("Tavlo: Keep awake");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(calls(), std::vector<std::string>{"idle|Tavlo|Tavlo: Keep awake|block"});
  EXPECT_EQ(power->held_count(), 1u);
  EXPECT_FALSE(let_go(0, 0));

  power->release(*id);
  EXPECT_EQ(power->held_count(), 0u);
  EXPECT_TRUE(let_go(0, 5000));
}

TEST_F(FakeLogindTest, RefusedInhibitIsAFailure) {
  start_logind(/*refuse=*/true);
  auto power = create_logind();
  ASSERT_NE(power, nullptr);
  auto id = power->prevent_idle_sleep("Tavlo: Keep awake");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().code, kGeneralError);
  EXPECT_EQ(id.error().message, "not allowed");
  EXPECT_EQ(power->held_count(), 0u);
}

TEST_F(FakeLogindTest, NoLogindMeansNoInhibitor) {
  // The bus answers but nobody owns logind's name.
  EXPECT_EQ(create_logind(), nullptr);
  // No bus at all.
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1);
  EXPECT_EQ(create_logind(), nullptr);
}

// The selection: logind when it answers; without it nothing keeps the machine awake, so no
// assertion is granted; the counting stand-in only when asked for by name.
TEST_F(FakeLogindTest, SelectionGrantsAssertionsOnlyWhereSomethingHoldsThem) {
  ::unsetenv("TAVLO_POWER");
  ::unsetenv("TAVLO_POWER_FAIL");
  auto none = PowerAssertions::create();
  auto refused = none->prevent_idle_sleep("Tavlo: Keep awake");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, kGeneralError);
  EXPECT_EQ(none->held_count(), 0u);

  ::setenv("TAVLO_POWER", "stand-in", 1);
  EXPECT_TRUE(PowerAssertions::create()->prevent_idle_sleep("Tavlo: Keep awake"));
  ::unsetenv("TAVLO_POWER");
  EXPECT_TRUE(calls().empty());

  start_logind();
  auto logind = PowerAssertions::create();
  auto id = logind->prevent_idle_sleep("Tavlo: Keep awake");
  ASSERT_TRUE(id) << id.error().message;
  EXPECT_EQ(calls().size(), 1u);
  logind->release(*id);
}

// The session's power and lock services can act where logind's tools are installed and logind
// answers on the system bus.
TEST_F(FakeLogindTest, SessionServicesNeedTheToolsAndLogind) {
  char folder[] = "/tmp/tavlo-tools-XXXXXX";
  ASSERT_TRUE(::mkdtemp(folder));
  std::string tools = folder;
  tavlo::testing::ScopedEnv fakes("TAVLO_TOOLS_DIR", folder);
  tavlo::testing::ScopedEnv path("PATH", folder);
  auto install = [&](const char* name) {
    std::string file = tools + "/" + name;
    std::FILE* script = std::fopen(file.c_str(), "w");
    std::fputs("#!/bin/sh\nexit 0\n", script);
    std::fclose(script);
    ::chmod(file.c_str(), 0755);
  };

  EXPECT_EQ(session_unavailable(), "loginctl isn't installed");
  install("loginctl");
  EXPECT_EQ(session_unavailable(), "systemctl isn't installed");
  install("systemctl");
  EXPECT_EQ(session_unavailable(), "systemd-logind doesn't answer on the system bus");
  start_logind();
  EXPECT_EQ(session_unavailable(), std::nullopt);

  std::filesystem::remove_all(tools);
}

}  // namespace
}  // namespace platform::power
