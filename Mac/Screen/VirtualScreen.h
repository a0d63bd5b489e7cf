#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "common/geometry.h"
#include "platform/displays/displays.h"

namespace tavlo {

// The phone's own display on the Mac: an extra display named "iPhone display" of the size the
// phone asks for, placed to the right of the others. Once made it is listed, captured and
// addressed by input like any other. Windows the desktop pushes onto it as it comes up are put
// back; it goes on request, when a new one replaces it, or after 10 minutes without a viewing
// session.
//
// Thread-safe: `mutex_` guards the display, its size and the session count, and is never held
// across a wait; `create` blocks for a few seconds (its pauses), so it runs on a worker thread.
class VirtualScreen {
 public:
  static constexpr const char* kName = "iPhone display";
  static constexpr int kMinSide = 480;
  static constexpr int kMaxSide = 3840;
  static constexpr auto kIdleLimit = std::chrono::seconds(600);

  // Why `create` gave no display: the display server did not make it (`reason` says why, in its
  // own words), or made it without listing it.
  struct Failure {
    enum class Kind { notMade, notShown };
    Kind kind = Kind::notMade;
    std::string reason;
  };

  struct Options {
    // The display server's connection; default: `platform::displays::Displays::open()`.
    std::function<Result<std::unique_ptr<platform::displays::Displays>>()> open;
    // The active displays, id and bounds, in the system's order; default: the screen capture's.
    std::function<std::map<uint32_t, Rect>()> displays;
    // The visible application windows, id and frame; default: `ScreenRoutes::windowList()`.
    std::function<std::map<uint32_t, Rect>()> windows;
    // Pauses the calling thread; default: sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
    // Runs `work` once after `delay` on some thread; default: a timer of the app's runtime.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> schedule;
    // Writes a line of the app's log; default: `log`.
    std::function<void(const std::string&)> log;
  };

  static VirtualScreen& shared();
  explicit VirtualScreen(Options options = {});
  ~VirtualScreen();
  VirtualScreen(const VirtualScreen&) = delete;
  VirtualScreen& operator=(const VirtualScreen&) = delete;

  // Makes the display at `width` x `height` (each 480 to 3840), replacing any earlier one; gives
  // `info()` as it stands at the end (an empty object when the display was removed meanwhile).
  std::variant<nlohmann::ordered_json, Failure> create(int width, int height);
  // Removes the display, logging `reason`; cancels the pending idle removal either way.
  void remove(const std::string& reason);
  // {"id", "w", "h", "created"}; nothing without a display.
  std::optional<nlohmann::ordered_json> info() const;
  std::optional<uint32_t> display() const;

  // A viewing session started or ended; the display is removed once none has run for 10 minutes.
  void sessionStarted();
  void sessionEnded();

 private:
  using Frames = std::map<uint32_t, Rect>;

  bool listed(uint32_t id);
  Rect place(int width, int height, std::optional<uint32_t> except);
  void putBack(const Frames& before, uint32_t id);
  // Under `mutex_`.
  std::optional<nlohmann::ordered_json> infoLocked() const;
  void removeLocked(const std::string& reason);
  void scheduleRemovalLocked();

  Options options_;
  mutable std::mutex mutex_;
  std::unique_ptr<platform::displays::Displays> server_;
  std::optional<uint32_t> display_;
  int width_ = 0;
  int height_ = 0;
  std::chrono::system_clock::time_point created_;
  int sessions_ = 0;
  // Each idle removal carries the generation it was scheduled in; one from an older generation
  // (cancelled since) does nothing when it runs.
  uint64_t removalGeneration_ = 0;
  // Only reached through `mutex_`; a removal that runs after the screen is gone does nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tavlo
