#pragma once

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"

// The X11 basics that the screen capture and the input share, so that both open the display,
// name displays and place windows alike: a display id given by the capture is the one the input
// understands.
namespace platform::x11 {

struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
// An XCB reply, freed with the object.
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, Disconnect>;

// A connection to the display `name` (the environment's DISPLAY when empty), with the number of
// the screen it names in `screen_number`; null when the display cannot be opened. XCB refuses a
// display that names a screen the server lacks.
Connection open_display(const std::string& name, int* screen_number);

// Screen `number` of the connection; null when the server has no such screen.
xcb_screen_t* screen_at(xcb_connection_t* connection, int number);
// The atom of `name`, made when it does not exist yet; XCB_ATOM_NONE when the server refuses.
xcb_atom_t intern(xcb_connection_t* connection, const char* name);
// The name of `atom`; empty when the server knows none.
std::string atom_name(xcb_connection_t* connection, xcb_atom_t atom);
bool has_extension(xcb_connection_t* connection, xcb_extension_t* extension);
// Whether RandR 1.5 (monitors) is there; asking also tells the server which version we speak.
bool randr_monitors(xcb_connection_t* connection);

// A whole property's bytes; nothing when the window or the property does not exist or has
// another type.
std::optional<std::string> property(xcb_connection_t* connection, xcb_window_t window,
                                    xcb_atom_t name, xcb_atom_t type);
// A property's bytes as 32-bit words (format 32: windows, atoms, cardinals).
std::vector<uint32_t> words(const std::optional<std::string>& bytes);

// One display. Its id is the XID of the RandR monitor's first output: a monitor's first output
// is its stable identity, and a monitor made of no output (a user-defined one) is known by its
// name atom. Without RandR monitors the whole screen is the one display, known by its root window.
struct Monitor {
  uint32_t id = 0;
  xcb_atom_t name = XCB_ATOM_NONE;  // XCB_ATOM_NONE for the whole screen
  tavlo::Rect bounds;
  bool primary = false;
};
// The displays in the order the server lists them, then the ones this process added; never empty.
std::vector<Monitor> monitors(xcb_connection_t* connection, xcb_screen_t* screen, bool randr);

// A client message about `window` to the window manager (EWMH): sent to `root` for the manager
// to act on, and flushed.
void tell_manager(xcb_connection_t* connection, xcb_window_t root, xcb_window_t window,
                  xcb_atom_t type, const std::array<uint32_t, 5>& data);

// Displays this process adds over parts of the X screen that no output shows (platform/displays):
// listed, captured and addressed by input like the server's own, for as long as the process runs
// or until removed. Thread-safe.
void add_logical_monitor(const Monitor& monitor);
void remove_logical_monitor(uint32_t id);
// Tests: the server's own displays as this layout instead of what the server says (a test X server
// cannot show one display smaller than its screen); nothing to use the server's again.
void set_server_monitors_for_testing(std::optional<std::vector<Monitor>> layout);

// A RandR monitor as the server keeps it (RandR 1.5).
struct MonitorInfo {
  xcb_atom_t name = XCB_ATOM_NONE;
  bool primary = false;
  // Made by the server for an output, rather than defined by a client.
  bool automatic = false;
  std::vector<uint32_t> outputs;
  tavlo::Rect bounds;
  uint32_t millimetres_wide = 0;
  uint32_t millimetres_high = 0;

  // The display id `monitors` gives it.
  uint32_t id() const { return outputs.empty() ? name : outputs.front(); }
};
std::vector<MonitorInfo> monitor_infos(xcb_connection_t* connection, xcb_window_t root);
// Defines the monitor `info.name` anew (RandR SetMonitor), replacing one of that name.
void set_monitor(xcb_connection_t* connection, xcb_window_t root, const MonitorInfo& info);

// A window's rectangle in root coordinates; nothing once the window is gone.
std::optional<tavlo::Rect> frame_of(xcb_connection_t* connection, xcb_window_t root,
                                    xcb_window_t window);

}  // namespace platform::x11
