#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "common/geometry.h"

namespace platform::input {

using tavlo::Point;

// One movement of the desktop's pointer, as a pointer tap sees it once it has happened.
struct PointerMotion {
  enum Button : uint32_t { kLeft = 1, kRight = 2, kOther = 4 };

  // Where the pointer is now, in the global display space.
  Point location;
  // The buttons held while it moved (Button bits): a drag when any is.
  uint32_t buttons = 0;
  // kTag when this process's own tagged events (Desktop::post with kTag) put the pointer there,
  // else 0.
  uint32_t userData = 0;
};

// Says where the pointer goes instead of where a motion put it; nothing leaves it there.
using PointerDecision = std::function<std::optional<Point>(const PointerMotion&)>;

// Watches every movement of the desktop's pointer, whatever device makes it, and may put the
// pointer elsewhere.
//
// On X the server tells of each device motion (XInput 2 raw motion) after it has moved the
// pointer; nothing can hold an event back before other clients see it. So a refused motion is
// undone rather than dropped: the pointer is warped to where the decision says, at once. The
// warp itself is no device motion, so it is not seen again.
//
// Not thread-safe: one caller at a time, which also waits on `fd()`.
class PointerTap {
 public:
  virtual ~PointerTap() = default;
  // Readable while motions wait: the caller's event loop watches it and then calls `dispatch`.
  virtual int fd() const = 0;
  // Hands every motion that has arrived to `decide`, in order, and warps the pointer where it
  // says; returns once none waits.
  virtual void dispatch(const PointerDecision& decide) = 0;

  // A tap on the X display named by DISPLAY; null when it cannot be opened or lacks XInput 2.
  static std::unique_ptr<PointerTap> create();
};

// This process's tagged pointer moves, as the X desktop posts them: their destinations, which a
// tap matches against where it finds the pointer, since X carries no user data with an event.
// Thread-safe.
void note_tagged_move(Point destination);
// Whether the pointer standing at `location` is where a tagged move put it. Moves noted before the
// one found are forgotten, as the pointer has gone past them; the one found is forgotten once the
// pointer is found elsewhere.
bool tagged_move_at(Point location);

}  // namespace platform::input
