/*
 * Takes each bus address from the environment first, where an empty variable counts as unset, and
 * otherwise falls back to a socket path.
 */
#include "common/bus_address.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tavlo {

std::string session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address)
    return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  // A missing path or a plain file gives no address; only an existing socket does.
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
}

std::string system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address)
    return address;
  return "unix:path=/var/run/dbus/system_bus_socket";
}

}  // namespace tavlo
