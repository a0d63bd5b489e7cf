#pragma once

#include <xcb/xcb.h>

#include <string>

#include "platform/x11/x11.h"

// Inside the facility: the EDID of a display of an X server, for the backends that read it.
namespace platform::displays {

// The EDID base block of `monitor`'s output (`edid` is the atom "EDID"); empty when the display is
// not an output or the output has none.
std::string monitor_edid(xcb_connection_t* connection, xcb_atom_t edid, bool randr,
                         const x11::Monitor& monitor);

}  // namespace platform::displays
