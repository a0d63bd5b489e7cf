#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Mac/Away/MouseFence.h"

namespace tavlo {

struct MonitorSettings;

// Away mode: while the game monitor shows the games console instead of the Mac, its display is
// parked against the right edge of the takeover monitor, which becomes the main display; the
// standard windows that were on the game monitor move onto the takeover monitor; and the mouse is
// fenced off the parked display. Leaving puts the displays and those windows back.
//
// The state is saved in the app's defaults ("dellAway.state": the screens' places and the game
// monitor's windows) while away, so a relaunch resumes it, and the flag file
// `flagFile()` exists exactly while it is saved, for other programs to watch. Wishes (away or
// home) may come at any time; one transition runs at a time and the latest wish wins after it.
//
// Lives on the GUI thread: every member is called there, and callbacks come there.
class AwayMode {
 public:
  // Seams: where the pause after a display change waits, and the pointer tap of the fence (by
  // default the desktop's own, FenceTap).
  struct Hooks {
    // Runs `work` on the GUI thread after `delay`.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> work)> later;
    // Starts delivering pointer events to `decide`, which says what becomes of each; false when
    // no tap can be made. `stopTap` ends it.
    std::function<bool(std::function<FenceVerdict(const PointerEvent&)> decide)> startTap;
    std::function<void()> stopTap;
  };

  static AwayMode& shared();
  explicit AwayMode(Hooks hooks = {});
  ~AwayMode();
  AwayMode(const AwayMode&) = delete;
  AwayMode& operator=(const AwayMode&) = delete;

  // Writes the flag file to match the saved state and logs "away: started" (with
  // " (resuming away state)" when a state is saved).
  void start();
  // Takes the game and takeover monitors (by their `match` texts) and the fence switch from the
  // game mode of `settings`; takes effect at the next transition, refresh or re-arm.
  void configure(const MonitorSettings& settings);
  // The latest wish: away (true) or home.
  void set(bool away);
  // Whether away mode is on (a state is saved).
  bool away() const;
  // `callback(away)` after every transition, once the flag file matches; a later call replaces it.
  void onChange(std::function<void(bool away)> callback);
  // The parked display while away; nothing while home.
  std::optional<uint32_t> parkedDisplay() const;
  // The desktop's screens changed: while away and idle, puts the away arrangement back when
  // something else changed it (at most once every 10 s).
  void screensChanged();

  // ~/Library/Application Support/Cobaltrig/dell-away.
  static std::string flagFile();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace tavlo
