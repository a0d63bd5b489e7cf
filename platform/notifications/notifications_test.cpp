#include "platform/notifications/notifications.h"

#include <dbus/dbus.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/notifications/testing/session_bus.h"
#include "tests/support/scoped_env.h"

namespace platform::notifications {
namespace {

using namespace std::chrono_literals;

struct Hint {
  const char* key;
  std::optional<std::string> text;  // a string value; none: an int32 value
};

// A Notify call as a program sends it.
DBusMessage* notify(const std::string& app, const std::string& summary, const std::string& body,
                    const std::vector<Hint>& hints = {}, bool with_timeout = true) {
  DBusMessage* message = dbus_message_new_method_call("org.freedesktop.Notifications",
                                                      "/org/freedesktop/Notifications",
                                                      "org.freedesktop.Notifications", "Notify");
  DBusMessageIter it, actions, dict;
  dbus_message_iter_init_append(message, &it);
  const char* app_name = app.c_str();
  dbus_uint32_t replaces = 0;
  const char* icon = "dialog-information";
  const char* title = summary.c_str();
  const char* text = body.c_str();
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &app_name);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_UINT32, &replaces);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &icon);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &title);
  dbus_message_iter_append_basic(&it, DBUS_TYPE_STRING, &text);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "s", &actions);
  dbus_message_iter_close_container(&it, &actions);
  dbus_message_iter_open_container(&it, DBUS_TYPE_ARRAY, "{sv}", &dict);
  for (const auto& hint : hints) {
    DBusMessageIter entry, variant;
    dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
    dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &hint.key);
    if (hint.text) {
      const char* value = hint.text->c_str();
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "s", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &value);
    } else {
      dbus_int32_t value = 7;
      dbus_message_iter_open_container(&entry, DBUS_TYPE_VARIANT, "i", &variant);
      dbus_message_iter_append_basic(&variant, DBUS_TYPE_INT32, &value);
    }
    dbus_message_iter_close_container(&entry, &variant);
    dbus_message_iter_close_container(&dict, &entry);
  }
  dbus_message_iter_close_container(&it, &dict);
  if (with_timeout) {
    dbus_int32_t timeout = -1;
    dbus_message_iter_append_basic(&it, DBUS_TYPE_INT32, &timeout);
  }
  return message;
}

std::optional<Posted> decoded(DBusMessage* message) {
  auto posted = decode_notify(message, std::chrono::system_clock::time_point(1700000000s));
  dbus_message_unref(message);
  return posted;
}

TEST(DecodeNotify, TakesTheAppTextsAndDesktopEntryOfANotifyCall) {
  auto posted = decoded(notify("Mail", "Lunch?", "Are you free at noon",
                               {{"urgency", std::nullopt}, {"desktop-entry", "org.example.Mail"}}));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->app, "Mail");
  EXPECT_EQ(posted->title, "Lunch?");
  EXPECT_EQ(posted->body, "Are you free at noon");
  EXPECT_EQ(posted->desktop_entry, "org.example.Mail");
  EXPECT_EQ(posted->time, std::chrono::system_clock::time_point(1700000000s));

  // No hint, or one of another type: no desktop entry.
  for (const auto& hints :
       {std::vector<Hint>{}, std::vector<Hint>{{"desktop-entry", std::nullopt}}}) {
    auto plain = decoded(notify("notify-send", "Hi", "", hints));
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->desktop_entry, "");
    EXPECT_EQ(plain->app, "notify-send");
  }
}

TEST(DecodeNotify, RefusesOtherCallsAndCutsLongTexts) {
  // Not Notify's arguments, or not Notify at all.
  EXPECT_FALSE(decoded(notify("Mail", "t", "b", {}, /*with_timeout=*/false)));
  DBusMessage* other = dbus_message_new_method_call(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "CloseNotification");
  dbus_uint32_t id = 1;
  dbus_message_append_args(other, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
  EXPECT_FALSE(decoded(other));

  // A body of two-byte characters, cut where a character ends.
  std::string body;
  while (body.size() < kTextLimit + 100) body += "\xc3\xa9";
  auto posted = decoded(notify("Mail", "x" + body, body));
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body.size(), kTextLimit);
  EXPECT_EQ(posted->title.size(), kTextLimit - 1);
  EXPECT_EQ(posted->title.substr(0, 3), "x\xc3\xa9");
}

using tavlo::testing::ScopedEnv;

TEST(SessionBusAddress, ComesFromTheEnvironmentOrTheUserBusAndIsNeverMadeUp) {
  char pattern[] = "/tmp/tavlo-run XXXXXX";
  ASSERT_TRUE(::mkdtemp(pattern));
  std::string runtime = pattern;
  ScopedEnv noAddress("DBUS_SESSION_BUS_ADDRESS", nullptr);
  {
    ScopedEnv run("XDG_RUNTIME_DIR", runtime.c_str());
    EXPECT_EQ(session_bus_address(), std::nullopt);  // no socket there
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = runtime + "/bus";
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // The space is escaped as a bus address needs.
    EXPECT_EQ(session_bus_address(), "unix:path=" + runtime.substr(0, runtime.find(' ')) + "%20" +
                                         runtime.substr(runtime.find(' ') + 1) + "/bus");
    ::close(fd);
  }
  {
    ScopedEnv relative("XDG_RUNTIME_DIR", "run");
    EXPECT_EQ(session_bus_address(), std::nullopt);
  }
  {
    ScopedEnv none("XDG_RUNTIME_DIR", nullptr);
    EXPECT_EQ(session_bus_address(), std::nullopt);
    ScopedEnv given("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus");
    EXPECT_EQ(session_bus_address(), "unix:path=/run/user/1000/bus");
  }
  std::filesystem::remove_all(runtime);
}

// What a monitor handed on, waited for as it comes.
class Received {
 public:
  void add(Posted posted) {
    std::lock_guard lock(mutex_);
    posted_.push_back(std::move(posted));
    changed_.notify_all();
  }
  void end(std::string why) {
    std::lock_guard lock(mutex_);
    ended_ = std::move(why);
    changed_.notify_all();
  }
  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return posted_.size() >= count; });
  }
  std::optional<std::string> wait_ended() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 10s, [&] { return ended_.has_value(); });
    return ended_;
  }
  std::vector<Posted> posted() {
    std::lock_guard lock(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Posted> posted_;
  std::optional<std::string> ended_;
};

// Sends `message` (consumed) on a connection of its own and waits for the answer.
bool call(const std::string& address, DBusMessage* message) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  bool answered = false;
  if (connection && dbus_bus_register(connection, &error)) {
    DBusMessage* reply =
        dbus_connection_send_with_reply_and_block(connection, message, 5000, &error);
    answered = reply && dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_METHOD_RETURN;
    if (reply) dbus_message_unref(reply);
  }
  dbus_error_free(&error);
  dbus_message_unref(message);
  if (connection) {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
  }
  return answered;
}

TEST(BusMonitor, SeesEachNotifyWhileTheServerStillAnswersAndTellsWhenTheBusEnds) {
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(bus.start()) << "dbus-daemon";
  testing::FakeNotificationServer server;
  ASSERT_TRUE(server.start(bus.address()));
  Received received;
  auto monitor = BusMonitor::start(
      bus.address(), [&](Posted posted) { received.add(std::move(posted)); },
      [&](std::string why) { received.end(std::move(why)); });
  ASSERT_TRUE(monitor) << monitor.error().message;

  ASSERT_TRUE(call(bus.address(), notify("Mail", "Lunch?", "At noon")));
  DBusMessage* capabilities = dbus_message_new_method_call(
      "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
      "org.freedesktop.Notifications", "GetCapabilities");
  ASSERT_TRUE(call(bus.address(), capabilities));
  ASSERT_TRUE(call(bus.address(), notify("Chat", "Ping", "")));
  ASSERT_TRUE(received.wait_for(2));
  auto posted = received.posted();
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0].title, "Lunch?");
  EXPECT_EQ(posted[0].body, "At noon");
  EXPECT_EQ(posted[1].app, "Chat");
  // The desktop's server got every call the monitor saw, and answered it.
  EXPECT_EQ(server.shown(), (std::vector<std::string>{"Lunch?", "Ping"}));

  bus.stop();
  EXPECT_EQ(received.wait_ended(), "the session bus closed the connection");
}

TEST(BusMonitor, NoBusIsAFailureWithTheReason) {
  auto monitor = BusMonitor::start("unix:path=/nonexistent/bus", [](Posted) {});
  ASSERT_FALSE(monitor);
  EXPECT_FALSE(monitor.error().message.empty());
}

}  // namespace
}  // namespace platform::notifications
