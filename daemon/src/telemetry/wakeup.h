#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tavlod::telemetry {

// Lets a dedicated thread sleep until its next piece of work is due, and lets others end that
// sleep early: when a phone starts looking after an idle spell, and when the thread is to stop.
// A wake that comes while the thread is not waiting ends its next wait at once, so none is lost.
// Thread-safe: every member function takes `mutex_` for a short, non-blocking section.
class Wakeup {
 public:
  // Waits up to `duration` or until woken; false when the thread is to stop instead.
  bool wait(std::chrono::steady_clock::duration duration);
  // Ends the current or next wait early.
  void wake();
  // Ends the current and every later wait with false.
  void stop();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;     // guarded by `mutex_`
  bool stopping_ = false;  // guarded by `mutex_`
};

}  // namespace tavlod::telemetry
