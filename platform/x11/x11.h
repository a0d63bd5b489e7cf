#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "platform/capture/capture.h"

// The X11 requests that the screen capture and the input both make, so that both name displays
// and place windows alike: a display id given by the capture is the one the input understands.
namespace platform::capture::x11 {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
// An XCB reply, freed with the object.
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

// Screen `number` of the connection; null when the server has no such screen.
xcb_screen_t* screen_at(xcb_connection_t* connection, int number);
// The atom of `name`, made when it does not exist yet; XCB_ATOM_NONE when the server refuses.
xcb_atom_t intern(xcb_connection_t* connection, const char* name);
bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension);
// Whether RandR 1.5 (monitors) is there; asking also tells the server which version we speak.
bool randr_monitors(xcb_connection_t* connection);

// One display. Its id is the XID of the RandR monitor's first output: a monitor's first output
// is its stable identity, and a monitor made of no output (a user-defined one) is known by its
// name atom. Without RandR monitors the whole screen is the one display, known by its root window.
struct Monitor {
  uint32_t id = 0;
  xcb_atom_t name = XCB_ATOM_NONE;  // XCB_ATOM_NONE for the whole screen
  Rect bounds;
  bool primary = false;
};
// The displays in the order the server lists them; never empty.
std::vector<Monitor> monitors(xcb_connection_t* connection, xcb_screen_t* screen, bool randr);

// A window's rectangle in root coordinates; nothing once the window is gone.
std::optional<Rect> frame_of(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window);

}  // namespace platform::capture::x11
