#pragma once

// What the daemon knows of the Mac app's "Remote access" switch, so that the phone router refuses
// what the switch pauses even for the routes the daemon serves itself. The app tells it with every
// hello; until the first one, the daemon goes by what the app last saved. Log target
// `tavlod::app_link`.

#include <atomic>
#include <memory>

namespace tavlod::app_link {

// Thread-safe: one atomic flag, read on every phone request.
class AppPause {
 public:
  explicit AppPause(bool paused = false) : paused_(paused) {}

  // Seeded with the switch as the app last saved it in its preferences, so that a daemon that
  // starts while the app is paused (or not running) refuses from its first request.
  static std::shared_ptr<AppPause> from_saved_switch();

  bool paused() const { return paused_.load(); }
  // The app's word; a change is logged.
  void set(bool paused);

 private:
  std::atomic<bool> paused_;
};

}  // namespace tavlod::app_link
