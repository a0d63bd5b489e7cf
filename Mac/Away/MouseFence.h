#pragma once

#include <cstdint>
#include <optional>

#include "common/geometry.h"

namespace tavlo {

// The mouse fence of away mode: while the game monitor shows the console, its display is still
// part of the desktop, parked against the takeover monitor's right edge; pointer moves and drags
// that would land on it are refused and the pointer is put back on the takeover monitor's edge.
// The app's own input for the phone carries a tag and passes, so a remote user still reaches the
// parked display.
struct PointerEvent {
  enum class Kind { moved, leftDragged, rightDragged, otherDragged, tapDisabled, other };
  Kind kind = Kind::moved;
  Point location;
  // The event's source user data: the input tag (platform/input) on the app's own events.
  int64_t userData = 0;
};

struct FenceVerdict {
  // Whether the event goes on to the desktop.
  bool pass = true;
  // Where the pointer is put instead, for a refused event.
  std::optional<Point> warp;
  // The tap was switched off by the system and is to be switched on again.
  bool reenable = false;
};

// The decision for one event, given the parked display's bounds and the takeover display's (both
// nothing while unknown, which lets every event through).
FenceVerdict fenceDecision(const PointerEvent& event, const std::optional<Rect>& parked,
                           const std::optional<Rect>& takeover);

}  // namespace tavlo
