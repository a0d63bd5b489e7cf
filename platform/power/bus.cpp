/*
 * Opens a private libdbus connection, registers it on the bus and sends blocking calls over it. A
 * step that fails in the constructor leaves `connection_` null and the reason in `problem_`, so
 * callers must check `get()` before `call()`. Library errors end in `take_message`, which turns
 * them into text and frees them.
 */
#include "platform/power/bus.h"

#include "common/bus_address.h"

namespace platform::power {

std::string take_message(DBusError& error) {
  // Copied before the free below, which releases the string that `error.message` points to.
  std::string message = error.message ? error.message : "D-Bus error";
  dbus_error_free(&error);
  return message;
}

Bus::Bus(DBusBusType type) {
  dbus_threads_init_default();
  // Not through libdbus's own lookup, which keeps the first address it finds for good.
  std::string address =
      type == DBUS_BUS_SYSTEM ? tavlo::system_bus_address() : tavlo::session_bus_address();
  if (address.empty()) {
    problem_ = "no session bus";
    return;
  }
  DBusError error;
  dbus_error_init(&error);
  connection_ = dbus_connection_open_private(address.c_str(), &error);
  if (!connection_) {
    problem_ = take_message(error);
    return;
  }
  // libdbus ends the whole process when the bus goes away unless told otherwise.
  dbus_connection_set_exit_on_disconnect(connection_, FALSE);
  // The bus takes no other message from a connection that has not registered. Clearing the pointer
  // on failure makes `get()` report it and leaves the destructor nothing to close.
  if (!dbus_bus_register(connection_, &error)) {
    problem_ = take_message(error);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
    connection_ = nullptr;
  }
}

Bus::~Bus() {
  if (!connection_) return;
  dbus_connection_close(connection_);
  dbus_connection_unref(connection_);
}

DBusMessage* Bus::call(DBusMessage* message, std::string& problem, std::string* error_name) {
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply =
      dbus_connection_send_with_reply_and_block(connection_, message, kCallTimeoutMs, &error);
  dbus_message_unref(message);
  if (!reply) {
    // Must be read before `take_message` frees the error and its name with it.
    if (error_name) *error_name = error.name ? error.name : "";
    problem = take_message(error);
  }
  return reply;
}

bool nobody_there(const std::string& error_name) {
  return error_name == DBUS_ERROR_SERVICE_UNKNOWN || error_name == DBUS_ERROR_NAME_HAS_NO_OWNER;
}

}  // namespace platform::power
