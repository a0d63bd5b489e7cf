#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/geometry.h"

namespace platform::input {

// Synthetic pointer and keyboard events, and the bits of the desktop that placing them needs.
// Coordinates are in the global display space (common/geometry.h).

using tavlo::Point;
using tavlo::Rect;

// Event types, numbered as the window server numbers them.
enum class EventKind : int {
  kLeftMouseDown = 1,
  kLeftMouseUp = 2,
  kRightMouseDown = 3,
  kRightMouseUp = 4,
  kMouseMoved = 5,
  kLeftMouseDragged = 6,
  kKeyDown = 10,
  kKeyUp = 11,
  kFlagsChanged = 12,
  // Keys outside the keyboard's own (media, brightness, ...), told apart by `subtype` and `data1`.
  kSystemDefined = 14,
  kScrollWheel = 22,
  // Mission Control and App Exposé: not events of the window server but requests to the system's
  // window overview. Linux desktops have no common equivalent, so only the recording keeps them.
  kMissionControl = 1000,
  kAppExpose = 1001,
};

enum class MouseButton : int { kLeft = 0, kRight = 1 };

// Modifier flags of an event (the window server's 64-bit flag mask).
inline constexpr uint64_t kFlagShift = 0x20000;
inline constexpr uint64_t kFlagControl = 0x40000;
inline constexpr uint64_t kFlagAlternate = 0x80000;
inline constexpr uint64_t kFlagCommand = 0x100000;
inline constexpr uint64_t kFlagNumericPad = 0x200000;
inline constexpr uint64_t kFlagSecondaryFn = 0x800000;

// System-defined events of the auxiliary control buttons, and the media keys among them.
inline constexpr int16_t kAuxControlButtons = 8;
inline constexpr uint16_t kMediaPlay = 16;
inline constexpr uint16_t kMediaNext = 17;
inline constexpr uint16_t kMediaPrevious = 18;
inline constexpr int64_t kSpecialKeyDown = 0xa;
inline constexpr int64_t kSpecialKeyUp = 0xb;

// The app's own synthetic pointer events carry this in their user-data field: "TAVL" packed
// into 32 bits, first character in the most significant byte.
inline constexpr uint32_t kTag =
    uint32_t('T') << 24 | uint32_t('A') << 16 | uint32_t('V') << 8 | uint32_t('L');

// One event as posted. Which fields mean something depends on `kind`; the rest stay zero.
struct Event {
  EventKind kind = EventKind::kMouseMoved;
  // Mouse events.
  Point location{};
  MouseButton button = MouseButton::kLeft;
  int64_t clickState = 0;
  uint32_t userData = 0;
  int64_t deltaX = 0;  // whole-point motion since the previous motion event
  int64_t deltaY = 0;
  // Scroll events: whole pixels, positive up (vertical) and left (horizontal).
  int32_t scrollY = 0;
  int32_t scrollX = 0;
  // Key events.
  uint16_t keyCode = 0;
  bool autorepeat = false;
  std::u16string text{};  // a key event that types this text instead of its key
  // System-defined events: the kind of special key, and what it says. For the auxiliary control
  // buttons (subtype kAuxControlButtons) bits 16 to 31 of `data1` hold the key (kMediaPlay, ...),
  // bits 8 to 15 its state (kSpecialKeyDown or kSpecialKeyUp).
  int16_t subtype = 0;
  int64_t data1 = 0;
  int64_t data2 = 0;
  // Every event but the window overview requests.
  uint64_t flags = 0;

  bool operator==(const Event&) const = default;
};

// The desktop that events go to. Used by one caller at a time (the app serialises its batches).
class Desktop {
 public:
  virtual ~Desktop() = default;

  // Posts one event as if it came from the user's own mouse or keyboard.
  virtual void post(const Event& event) = 0;
  // Whether this desktop lets the app post events at all.
  virtual bool canPost() = 0;
  // The pointer's location; nothing when it cannot be read.
  virtual std::optional<Point> pointer() = 0;
  // Bounds of the active displays in the order the system lists them (at most 16).
  virtual std::vector<Rect> displays() = 0;
  // Bounds of one display by its id; nothing when no active display has it.
  virtual std::optional<Rect> displayBounds(uint32_t display) = 0;
  // Bounds of the main display.
  virtual Rect mainDisplay() = 0;
  // Bounds of a window by its number; nothing when it does not exist.
  virtual std::optional<Rect> windowBounds(uint32_t window) = 0;
  // The frontmost ordinary window; nothing when there is none or it cannot be told.
  virtual std::optional<uint32_t> frontWindow() = 0;
  // Un-minimises and raises a window and activates it. False when no such window exists (nothing
  // was done).
  virtual bool raiseWindow(uint32_t window) = 0;
  // True when posted events reach a real display, false when they are only recorded.
  virtual bool live() const = 0;
  // Where events go, for the log: the display, or why there is none.
  virtual std::string description() const = 0;

  // Chosen once: the X11 display named by DISPLAY when it opens, else a recording desktop with
  // one 1920 x 1080 display (logged, so nobody takes recorded events for posted ones).
  static std::unique_ptr<Desktop> create();
};

// A desktop that posts nothing and keeps every event with all its fields: the fallback when no
// display is available, and the fixture of tests. Displays, windows and the pointer are set by
// the owner; posted mouse events move the pointer.
class RecordingDesktop : public Desktop {
 public:
  // `why`: the reason nothing is posted, for the log.
  explicit RecordingDesktop(std::string why = "recording only");

  void post(const Event& event) override;
  bool canPost() override { return trusted; }
  std::optional<Point> pointer() override { return pointerAt; }
  std::vector<Rect> displays() override;
  std::optional<Rect> displayBounds(uint32_t display) override;
  Rect mainDisplay() override;
  std::optional<Rect> windowBounds(uint32_t window) override;
  std::optional<uint32_t> frontWindow() override { return front; }
  bool raiseWindow(uint32_t window) override;
  bool live() const override { return false; }
  std::string description() const override { return why + ": events are recorded, not posted"; }

  std::string why;
  std::vector<Event> events;
  // Displays by id, listed in this order; the first is the main display.
  std::vector<std::pair<uint32_t, Rect>> screens;
  std::map<uint32_t, Rect> windows;
  std::optional<uint32_t> front;
  std::optional<Point> pointerAt;
  bool trusted = true;
  std::vector<uint32_t> raised;  // every window raised, in order
};

// Keys of the US ANSI keyboard: their names in the phone's input protocol, their virtual key
// codes, and the X keysym each stands for.
struct KeyInfo {
  std::string_view name;
  uint16_t code;
  uint32_t keysym;
};
const std::vector<KeyInfo>& keys();

}  // namespace platform::input
