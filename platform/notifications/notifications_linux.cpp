#include "platform/notifications/notifications.h"

#include <dbus/dbus.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/encoding.h"

namespace platform::notifications {
namespace {

constexpr const char* kInterface = "org.freedesktop.Notifications";
// app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout.
constexpr const char* kNotifySignature = "susssasa{sv}i";
constexpr const char* kRule =
    "type='method_call',interface='org.freedesktop.Notifications',member='Notify'";
constexpr int kCallTimeoutMs = 5000;

std::string take_message(DBusError& error) {
  std::string message = error.message ? error.message : "D-Bus error";
  dbus_error_free(&error);
  return message;
}

std::string limited(const char* text) {
  return std::string(tavlo::utf8_prefix(text ? text : "", kTextLimit));
}

// The string at `it`, which the signature check has already vouched for.
std::string string_at(DBusMessageIter& it) {
  const char* text = nullptr;
  dbus_message_iter_get_basic(&it, &text);
  return limited(text);
}

// The "desktop-entry" hint of the a{sv} at `hints`, when it is a string.
std::string desktop_entry_of(DBusMessageIter& hints) {
  DBusMessageIter entries;
  dbus_message_iter_recurse(&hints, &entries);
  for (; dbus_message_iter_get_arg_type(&entries) == DBUS_TYPE_DICT_ENTRY;
       dbus_message_iter_next(&entries)) {
    DBusMessageIter entry;
    dbus_message_iter_recurse(&entries, &entry);
    const char* key = nullptr;
    dbus_message_iter_get_basic(&entry, &key);
    if (!key || std::strcmp(key, "desktop-entry") != 0) continue;
    dbus_message_iter_next(&entry);
    DBusMessageIter value;
    dbus_message_iter_recurse(&entry, &value);
    if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_STRING) return "";
    return string_at(value);
  }
  return "";
}

class DBusMonitor : public BusMonitor {
 public:
  DBusMonitor(DBusConnection* connection, int stop_fd, OnPosted on_posted, OnEnded on_ended)
      : connection_(connection),
        stop_fd_(stop_fd),
        on_posted_(std::move(on_posted)),
        on_ended_(std::move(on_ended)) {
    thread_ = std::thread([this] { run(); });
  }

  ~DBusMonitor() override {
    uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    thread_.join();
    ::close(stop_fd_);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
  }

 private:
  void run() {
    constexpr const char* kClosed = "the session bus closed the connection";
    int bus_fd = -1;
    if (!dbus_connection_get_unix_fd(connection_, &bus_fd)) return end("the bus has no socket");
    for (;;) {
      if (!take_messages()) return end(kClosed);
      pollfd fds[2] = {{bus_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return end(std::string("poll failed: ") + std::strerror(errno));
      }
      if (fds[1].revents) return;
      // Reads what arrived without blocking; the next round takes the messages.
      if (!dbus_connection_read_write(connection_, 0)) {
        take_messages();
        return end(kClosed);
      }
    }
  }

  // Hands on the notifications among the messages read so far; false once libdbus says the
  // connection is gone.
  bool take_messages() {
    while (DBusMessage* message = dbus_connection_pop_message(connection_)) {
      bool disconnected = dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected");
      auto posted = decode_notify(message, std::chrono::system_clock::now());
      dbus_message_unref(message);
      if (disconnected) return false;
      if (posted) on_posted_(std::move(*posted));
    }
    return true;
  }

  void end(const std::string& why) {
    if (on_ended_) on_ended_(why);
  }

  DBusConnection* connection_;
  int stop_fd_;
  OnPosted on_posted_;
  OnEnded on_ended_;
  std::thread thread_;
};

}  // namespace

std::optional<Posted> decode_notify(DBusMessage* message,
                                    std::chrono::system_clock::time_point time) {
  if (!dbus_message_is_method_call(message, kInterface, "Notify")) return std::nullopt;
  const char* signature = dbus_message_get_signature(message);
  if (!signature || std::strcmp(signature, kNotifySignature) != 0) return std::nullopt;
  Posted posted;
  posted.time = time;
  DBusMessageIter it;
  dbus_message_iter_init(message, &it);
  posted.app = string_at(it);
  dbus_message_iter_next(&it);  // replaces_id
  dbus_message_iter_next(&it);  // app_icon
  dbus_message_iter_next(&it);
  posted.title = string_at(it);
  dbus_message_iter_next(&it);
  posted.body = string_at(it);
  dbus_message_iter_next(&it);  // actions
  dbus_message_iter_next(&it);
  posted.desktop_entry = desktop_entry_of(it);
  return posted;
}

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || runtime[0] != '/') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  char* escaped = dbus_address_escape_value(path.c_str());
  if (!escaped) return std::nullopt;
  std::string address = std::string("unix:path=") + escaped;
  dbus_free(escaped);
  return address;
}

tavlo::Result<std::unique_ptr<BusMonitor>> BusMonitor::start(const std::string& address,
                                                             OnPosted on_posted, OnEnded on_ended) {
  dbus_threads_init_default();
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* connection = dbus_connection_open_private(address.c_str(), &error);
  if (!connection) return tavlo::Error{take_message(error)};
  auto fail = [&](std::string why) -> tavlo::Result<std::unique_ptr<BusMonitor>> {
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return tavlo::Error{std::move(why)};
  };
  // libdbus ends the whole process when the bus goes away unless told otherwise.
  dbus_connection_set_exit_on_disconnect(connection, FALSE);
  // A monitor only watches: libdbus must not answer Peer calls meant for others.
  dbus_connection_set_route_peer_messages(connection, TRUE);
  if (!dbus_bus_register(connection, &error)) return fail(take_message(error));

  DBusMessage* become = dbus_message_new_method_call(
      DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, "org.freedesktop.DBus.Monitoring", "BecomeMonitor");
  if (!become) return fail("out of memory");
  const char* rule = kRule;
  const char** rules = &rule;
  dbus_uint32_t flags = 0;
  if (!dbus_message_append_args(become, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rules, 1,
                                DBUS_TYPE_UINT32, &flags, DBUS_TYPE_INVALID)) {
    dbus_message_unref(become);
    return fail("out of memory");
  }
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection, become, kCallTimeoutMs, &error);
  dbus_message_unref(become);
  if (!reply) return fail(take_message(error));
  dbus_message_unref(reply);

  int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) return fail(std::string("eventfd failed: ") + std::strerror(errno));
  return std::unique_ptr<BusMonitor>(
      new DBusMonitor(connection, stop_fd, std::move(on_posted), std::move(on_ended)));
}

}  // namespace platform::notifications
