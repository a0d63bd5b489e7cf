#pragma once

#include <string>

// The addresses of the D-Bus message buses, read anew at each call: libdbus's own lookup keeps the
// first address it finds for the life of the process.
namespace tavlo {

// The session bus the desktop's programs share: DBUS_SESSION_BUS_ADDRESS, else the socket "bus"
// in XDG_RUNTIME_DIR; "" when there is none to reach. libdbus is not left to find one itself,
// since it would start a bus of its own through X11 when none runs.
std::string session_bus_address();
// DBUS_SYSTEM_BUS_ADDRESS, else the system bus's standard socket.
std::string system_bus_address();

}  // namespace tavlo
