// The desktop where none can be driven: events are recorded, not posted.
#include "platform/input/input.h"

namespace platform::input {

// The parameter hides the field of the same name, so the move takes from the argument.
RecordingDesktop::RecordingDesktop(std::string why)
    : why(std::move(why)), screens{{1, Rect{0, 0, 1920, 1080}}}, pointerAt(Point{}) {}

void RecordingDesktop::post(const Event& event) {
  // Every kind is kept, including those that the switch below ignores.
  events.push_back(event);
  switch (event.kind) {
    case EventKind::kLeftMouseDown:
    case EventKind::kLeftMouseUp:
    case EventKind::kRightMouseDown:
    case EventKind::kRightMouseUp:
    case EventKind::kMouseMoved:
    case EventKind::kLeftMouseDragged:
      // Button events move the pointer too, so a click without a move before it still updates
      // pointer().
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
  for (const auto& [id, rect] : screens) {
    if (id == display) return rect;
  }
  // Nothing here falls back to the main display; the caller must handle an unknown id.
  return std::nullopt;
}

Rect RecordingDesktop::mainDisplay() {
  // Guards front(), which must not be called on an empty list.
  return screens.empty() ? Rect{} : screens.front().second;
}

std::optional<Rect> RecordingDesktop::windowBounds(uint32_t window) {
  auto found = windows.find(window);
  if (found == windows.end()) return std::nullopt;
  return found->second;
}

bool RecordingDesktop::raiseWindow(uint32_t window) {
  if (!windows.contains(window)) return false;
  raised.push_back(window);
  // From here on frontWindow() reports this window, as if it had been activated.
  front = window;
  return true;
}

}  // namespace platform::input
