#pragma once

#include <functional>
#include <memory>

// Tells when the displays change: one plugged in or out, moved, resized or rotated, or a monitor
// of the X server defined anew. What a Mac tells as a change of the screen parameters.
namespace platform::displays {

class DisplayWatch {
 public:
  // Watches the X server DISPLAY names and calls `changed` on a thread of the watch's own after
  // each change (a burst of changes that arrive together is told once); null without an X server
  // or without RandR. Watching ends with the object, which waits for a call under way.
  static std::unique_ptr<DisplayWatch> start(std::function<void()> changed);

  virtual ~DisplayWatch() = default;
};

}  // namespace platform::displays
