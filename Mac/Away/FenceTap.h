#pragma once

#include <functional>
#include <memory>

#include "Mac/Away/MouseFence.h"

namespace tavlo {

// The mouse fence's tap on the desktop's pointer (platform/input's pointer tap): every movement
// of the pointer goes to the fence's decision on the GUI thread, and a refused one puts the
// pointer where the decision says. The desktop has already moved the pointer when the decision
// is asked, so a refused movement is undone at once rather than held back. The phone's own moves
// come tagged.
//
// Lives on the GUI thread: `start` and `stop` are called there and the decision runs there. The
// wait for the desktop's motions runs on the runtime's I/O context.
class FenceTap {
 public:
  FenceTap() = default;
  ~FenceTap();
  FenceTap(const FenceTap&) = delete;
  FenceTap& operator=(const FenceTap&) = delete;

  // Starts handing the pointer's movements to `decide`; false when the desktop offers no tap.
  // Replaces a running tap.
  bool start(std::function<FenceVerdict(const PointerEvent&)> decide);
  // Ends the tap: the pointer is not touched again.
  void stop();

 private:
  struct Watch;
  std::shared_ptr<Watch> watch_;
};

}  // namespace tavlo
