/*
 * Implements the desktop that records events instead of posting them, and the table of keys.
 * Posted events pile up in `events`, and the mouse ones also move the pointer that later queries
 * report. Display and window queries answer from public fields that the owner may change at any
 * time. The key table stands apart from this and is shared by all callers.
 */
#include "platform/input/input.h"

#include <X11/keysym.h>

namespace platform::input {

// Starts with one display, id 1, and a known pointer position, so pointer() has an answer before
// any event is posted.
RecordingDesktop::RecordingDesktop(std::string why)
    : why(std::move(why)), screens{{1, Rect{0, 0, 1920, 1080}}}, pointerAt(Point{}) {}

void RecordingDesktop::post(const Event& event) {
  events.push_back(event);
  // Scroll and key events leave the pointer alone, whatever their location field holds.
  switch (event.kind) {
    case EventKind::kLeftMouseDown:
    case EventKind::kLeftMouseUp:
    case EventKind::kRightMouseDown:
    case EventKind::kRightMouseUp:
    case EventKind::kMouseMoved:
    case EventKind::kLeftMouseDragged:
      pointerAt = event.location;
      break;
    default:
      break;
  }
}

std::vector<Rect> RecordingDesktop::displays() {
  std::vector<Rect> bounds;
  for (const auto& [id, rect] : screens) bounds.push_back(rect);
  return bounds;
}

std::optional<Rect> RecordingDesktop::displayBounds(uint32_t display) {
  // A list, not a map, because its order matters: the first entry is the main display. If an id
  // occurs twice, the first one wins.
  for (const auto& [id, rect] : screens) {
    if (id == display) return rect;
  }
  return std::nullopt;
}

Rect RecordingDesktop::mainDisplay() {
  // Without displays this gives a default Rect, so callers get no sign that there is none.
  return screens.empty() ? Rect{} : screens.front().second;
}

std::optional<Rect> RecordingDesktop::windowBounds(uint32_t window) {
  auto found = windows.find(window);
  if (found == windows.end()) return std::nullopt;
  return found->second;
}

bool RecordingDesktop::raiseWindow(uint32_t window) {
  // An unknown window changes neither `raised` nor `front`. A known one is noted on every call,
  // even when already in front.
  if (!windows.contains(window)) return false;
  raised.push_back(window);
  front = window;
  return true;
}

// Built on the first call and kept until the program ends, so the reference may be held. Search by
// field, not by position: the codes are not in order ("6" is 22, "5" is 23), and code 0 is the
// real key "a", so zero cannot mean no key. Each code must stay unique, because a search by code
// stops at the first match.
const std::vector<KeyInfo>& keys() {
  static const std::vector<KeyInfo> table = {
      {"return", 36, XK_Return},
      {"tab", 48, XK_Tab},
      {"space", 49, XK_space},
      {"delete", 51, XK_BackSpace},
      {"escape", 53, XK_Escape},
      {"forwarddelete", 117, XK_Delete},
      {"home", 115, XK_Home},
      {"end", 119, XK_End},
      {"pageup", 116, XK_Prior},
      {"pagedown", 121, XK_Next},
      {"left", 123, XK_Left},
      {"right", 124, XK_Right},
      {"down", 125, XK_Down},
      {"up", 126, XK_Up},
      {"f1", 122, XK_F1},
      {"f2", 120, XK_F2},
      {"f3", 99, XK_F3},
      {"f4", 118, XK_F4},
      {"f5", 96, XK_F5},
      {"f6", 97, XK_F6},
      {"f7", 98, XK_F7},
      {"f8", 100, XK_F8},
      {"f9", 101, XK_F9},
      {"f10", 109, XK_F10},
      {"f11", 103, XK_F11},
      {"f12", 111, XK_F12},
      // The character keys: the keysym of a printable ASCII character is the character itself.
      {"a", 0, 'a'},
      {"s", 1, 's'},
      {"d", 2, 'd'},
      {"f", 3, 'f'},
      {"h", 4, 'h'},
      {"g", 5, 'g'},
      {"z", 6, 'z'},
      {"x", 7, 'x'},
      {"c", 8, 'c'},
      {"v", 9, 'v'},
      {"b", 11, 'b'},
      {"q", 12, 'q'},
      {"w", 13, 'w'},
      {"e", 14, 'e'},
      {"r", 15, 'r'},
      {"y", 16, 'y'},
      {"t", 17, 't'},
      {"1", 18, '1'},
      {"2", 19, '2'},
      {"3", 20, '3'},
      {"4", 21, '4'},
      {"6", 22, '6'},
      {"5", 23, '5'},
      {"=", 24, '='},
      {"9", 25, '9'},
      {"7", 26, '7'},
      {"-", 27, '-'},
      {"8", 28, '8'},
      {"0", 29, '0'},
      {"]", 30, ']'},
      {"o", 31, 'o'},
      {"u", 32, 'u'},
      {"[", 33, '['},
      {"i", 34, 'i'},
      {"p", 35, 'p'},
      {"l", 37, 'l'},
      {"j", 38, 'j'},
      {"'", 39, '\''},
      {"k", 40, 'k'},
      {";", 41, ';'},
      {"\\", 42, '\\'},
      {",", 43, ','},
      {"/", 44, '/'},
      {"n", 45, 'n'},
      {"m", 46, 'm'},
      {".", 47, '.'},
      {"`", 50, '`'},
  };
  return table;
}

}  // namespace platform::input
