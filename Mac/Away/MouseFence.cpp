#include "Mac/Away/MouseFence.h"

#include <algorithm>

#include "platform/input/input.h"

namespace tavlo {

FenceVerdict fenceDecision(const PointerEvent& event, const std::optional<Rect>& parked,
                           const std::optional<Rect>& takeover) {
  if (event.kind == PointerEvent::Kind::tapDisabled) return {true, std::nullopt, true};
  if (event.kind == PointerEvent::Kind::other) return {};
  if (event.userData == int64_t(platform::input::kTag)) return {};
  if (!parked || !takeover || !parked->contains(event.location)) return {};
  // The last column left of the parked display, which in the away arrangement is the takeover
  // display's right-most one, at the same height clamped into the takeover display's rows.
  double y = std::max(event.location.y, takeover->minY());
  y = std::min(y, takeover->maxY() - 1);
  return {false, Point{parked->minX() - 1, y}, false};
}

}  // namespace tavlo
