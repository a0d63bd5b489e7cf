// The freedesktop file manager interface on the session bus: ShowItems(as uris, s startup_id)
// opens a window of each item's folder with the item selected.

#include "platform/workspace/file_manager.h"

#include <dbus/dbus.h>

#include <cstring>

#include "common/bus_address.h"

namespace platform::workspace {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";
// A file manager that is started by the call may take a moment to open its first window.
constexpr int kCallTimeoutMs = 10000;

// A private connection to the session bus, closed when it goes out of scope.
class SessionBus {
 public:
  explicit SessionBus(const std::string& address) {
    DBusError error;
    dbus_error_init(&error);
    connection_ = dbus_connection_open_private(address.c_str(), &error);
    if (!connection_) {
      dbus_error_free(&error);
      return;
    }
    // libdbus ends the whole process when the bus goes away unless told otherwise.
    dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    if (!dbus_bus_register(connection_, &error)) {
      dbus_error_free(&error);
      close();
    }
  }
  ~SessionBus() { close(); }
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  DBusConnection* get() const { return connection_; }

 private:
  void close() {
    if (!connection_) return;
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
  }

  DBusConnection* connection_ = nullptr;
};

}  // namespace

ShowItemsAnswer show_items(const std::string& uri) {
  std::string address = tavlo::session_bus_address();
  if (address.empty()) return {ShowItemsOutcome::kNoFileManager, "no session bus"};
  SessionBus bus(address);
  if (!bus.get()) return {ShowItemsOutcome::kNoFileManager, "the session bus does not answer"};

  DBusMessage* request = dbus_message_new_method_call(kName, kPath, kName, "ShowItems");
  if (!request) return {ShowItemsOutcome::kFailed, "out of memory"};
  DBusMessageIter arguments;
  DBusMessageIter uris;
  const char* item = uri.c_str();
  const char* startup_id = "";
  dbus_message_iter_init_append(request, &arguments);
  bool built = dbus_message_iter_open_container(&arguments, DBUS_TYPE_ARRAY, "s", &uris) &&
               dbus_message_iter_append_basic(&uris, DBUS_TYPE_STRING, &item) &&
               dbus_message_iter_close_container(&arguments, &uris) &&
               dbus_message_iter_append_basic(&arguments, DBUS_TYPE_STRING, &startup_id);
  if (!built) {
    dbus_message_unref(request);
    return {ShowItemsOutcome::kFailed, "out of memory"};
  }

  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(bus.get(), request, kCallTimeoutMs, &error);
  dbus_message_unref(request);
  if (reply) {
    dbus_message_unref(reply);
    return {ShowItemsOutcome::kShown, ""};
  }
  ShowItemsAnswer answer{ShowItemsOutcome::kFailed, error.message ? error.message : "D-Bus error"};
  if (dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
      dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER))
    answer.outcome = ShowItemsOutcome::kNoFileManager;
  dbus_error_free(&error);
  return answer;
}

}  // namespace platform::workspace
