#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"

// The windows of the desktop and the screens they sit on, as the Mac's Accessibility interface and
// its screen list give them: through the X window manager (EWMH, ICCCM) and RandR monitors. A
// window's number is its X window id as the window manager lists it; a window's frame is its
// outer frame, decorations included (_NET_FRAME_EXTENTS); every rectangle is in the root window's
// space.
namespace platform::windows {

// One screen: a RandR monitor (the whole root window without RandR monitors).
struct Screen {
  // The display id the screen capture and the input use for it.
  uint32_t id = 0;
  // The monitor's name ("DP-1", or the name a user-defined monitor was given).
  std::string name;
  tavlo::Rect frame;
  // The part of `frame` that windows may use: inside the window manager's work area
  // (_NET_WORKAREA of the current desktop), which leaves out panels and docks.
  tavlo::Rect visible;
  bool primary = false;
};

// What the window manager says of one of its client windows.
struct WindowInfo {
  uint32_t id = 0;
  // The owning process (_NET_WM_PID), 0 when the window does not say.
  pid_t pid = 0;
  std::string title;
  bool minimized = false;
  bool fullScreen = false;
  // An ordinary top-level window: of the normal type (or none) and transient for no other window.
  // Dialogs, panels, docks and menus are not.
  bool standard = false;
  // The window it is a dialog of (WM_TRANSIENT_FOR), 0 for none.
  uint32_t transientFor = 0;
  // What the window manager lets the user do to it (_NET_WM_ALLOWED_ACTIONS); both true when the
  // manager does not say.
  bool canMinimize = true;
  bool canFullScreen = true;
};

// What came of `Desktop::arrange`.
struct Arranged {
  enum class Outcome { applied, refused, notApplied };
  Outcome outcome = Outcome::applied;
  // The display that could not be placed, for `refused`.
  uint32_t display = 0;
};

// A connection to the X display (DISPLAY) and its window manager. Not thread-safe: one caller at a
// time. What it asks of the window manager happens a moment later; the reads see it once it has.
class Desktop {
 public:
  // Null when the display cannot be opened.
  static std::unique_ptr<Desktop> open();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // The window manager's client windows in its order (_NET_CLIENT_LIST); empty without one.
  std::vector<uint32_t> clients() const;
  // Nothing when `window` is not one of the clients.
  std::optional<WindowInfo> info(uint32_t window) const;
  // The client windows that are dialogs of `window` (the Mac's sheets).
  std::vector<uint32_t> dialogsOf(uint32_t window) const;

  // The window that has the focus (_NET_ACTIVE_WINDOW); 0 for none.
  uint32_t activeWindow() const;

  // The outer frame; nothing once the window is gone.
  std::optional<tavlo::Rect> frame(uint32_t window) const;
  // Asks the window manager to give the window this outer frame (_NET_MOVERESIZE_WINDOW).
  void setFrame(uint32_t window, const tavlo::Rect& frame) const;
  void setMinimized(uint32_t window, bool minimized) const;
  void setFullScreen(uint32_t window, bool fullScreen) const;
  // Un-minimises the window and asks the window manager to bring it to the front with the focus.
  void activate(uint32_t window) const;
  // Asks the window to close as its close button would (WM_DELETE_WINDOW); false when it offers
  // no such request.
  bool close(uint32_t window) const;

  // The screens in the order the server lists them; never empty.
  std::vector<Screen> screens() const;

  // Places the screens as the Mac's display configuration does: each listed display's top-left
  // corner at its point, rounded to whole points (halves away from zero); the others keep their
  // place. The display placed at (0, 0) becomes the primary one, as the Mac's main display is
  // the one at the origin; since the root window has no negative coordinates, the whole
  // arrangement is then shifted so that its left-most and top-most edges lie at 0. Refused when
  // a listed display is not connected; not applied when the server takes no part of it.
  Arranged arrange(const std::vector<std::pair<uint32_t, tavlo::Point>>& origins) const;

  // Waits until the server has handled everything sent so far.
  void sync() const;

 private:
  struct Impl;
  explicit Desktop(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::windows
