#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/geometry.h"
#include "common/result.h"

// Displays the app adds to the desktop for itself, in place of the system's software-only
// displays. X11 has no display that software alone makes (and a user-defined RandR monitor is not
// honoured by every server), so a display added here is a rectangle of the X screen that no real
// display shows, known by its name's atom. The screen capture and the input of this process list
// it among the displays and address it like any other: pictures of it are the screen's own pixels
// there, and the pointer goes there. Nobody sees it on a monitor, and other programs do not know
// it. Where the X screen ends before the rectangle it is grown when the server allows; where it
// cannot be, adding fails and nothing is shown.
namespace platform::displays {

// A connection to the display server. Not thread-safe: one caller at a time.
class Displays {
 public:
  virtual ~Displays() = default;

  // Adds (or replaces) the display called `name` over `frame`, in points of the global display
  // space; gives its display id, the one the capture and the input use.
  virtual tavlo::Result<uint32_t> add(const std::string& name, const tavlo::Rect& frame) = 0;
  // Removes a display this connection or an earlier one added; nothing when there is none.
  virtual void remove(uint32_t display) = 0;
  // Moves and sizes a top-level window; false when there is no such window.
  virtual bool moveWindow(uint32_t window, const tavlo::Rect& frame) = 0;
  // Switches a display off (its monitor shows nothing and it leaves the desktop) or, when this
  // connection switched it off, back on as it was. Fails with the reason where the server does
  // not: a display that is no output of the server's own (a part of the screen) cannot be
  // switched.
  virtual tavlo::Result<void> setEnabled(uint32_t display, bool enabled) = 0;

  // Connects to the X display named by DISPLAY; fails without one.
  static tavlo::Result<std::unique_ptr<Displays>> open();
};

}  // namespace platform::displays
