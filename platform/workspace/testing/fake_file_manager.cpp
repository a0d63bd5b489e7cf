// A file manager for tests: owns org.freedesktop.FileManager1 on the session bus
// (DBUS_SESSION_BUS_ADDRESS) and appends each ShowItems call to the file named by its one
// argument, one line "<uri> <uri>... |<startup id>" per call. The file is created, empty, once
// the name is owned, so a test can wait for it. With a second argument "fail" every call gets an
// error reply.

#include <dbus/dbus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool fail = argc > 2 && std::strcmp(argv[2], "fail") == 0;
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error.message);
    return 1;
  }
  if (dbus_bus_request_name(bus, "org.freedesktop.FileManager1", DBUS_NAME_FLAG_DO_NOT_QUEUE,
                            &error) != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
    std::fprintf(stderr, "couldn't own the name\n");
    return 1;
  }
  std::ofstream(argv[1], std::ios::app).flush();
  while (dbus_connection_read_write(bus, -1)) {
    while (DBusMessage* message = dbus_connection_pop_message(bus)) {
      if (dbus_message_is_method_call(message, "org.freedesktop.FileManager1", "ShowItems")) {
        std::string line;
        DBusMessageIter arguments;
        DBusMessageIter uris;
        if (dbus_message_iter_init(message, &arguments) &&
            dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_ARRAY) {
          dbus_message_iter_recurse(&arguments, &uris);
          while (dbus_message_iter_get_arg_type(&uris) == DBUS_TYPE_STRING) {
            const char* uri = nullptr;
            dbus_message_iter_get_basic(&uris, &uri);
            line += std::string(uri) + " ";
            dbus_message_iter_next(&uris);
          }
          dbus_message_iter_next(&arguments);
          const char* startup = "";
          if (dbus_message_iter_get_arg_type(&arguments) == DBUS_TYPE_STRING)
            dbus_message_iter_get_basic(&arguments, &startup);
          line += std::string("|") + startup;
        }
        DBusMessage* reply = fail
                                 ? dbus_message_new_error(message, DBUS_ERROR_FAILED, "cannot show")
                                 : dbus_message_new_method_return(message);
        // Recorded before the reply, so that a caller that got its answer finds the line.
        std::ofstream(argv[1], std::ios::app) << line << "\n";
        dbus_connection_send(bus, reply, nullptr);
        dbus_connection_flush(bus);
        dbus_message_unref(reply);
      }
      dbus_message_unref(message);
    }
  }
  return 0;
}
