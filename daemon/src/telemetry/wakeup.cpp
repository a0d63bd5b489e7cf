/*
 * Two flags under one mutex drive the waiting: a wake is used up by one wait, while a stop is
 * permanent.
 */
#include "daemon/src/telemetry/wakeup.h"

namespace tavlod::telemetry {

bool Wakeup::wait(std::chrono::steady_clock::duration duration) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, duration, [this] { return woken_ || stopping_; });
  // Several wakes before this point end only one wait.
  woken_ = false;
  return !stopping_;
}

void Wakeup::wake() {
  {
    std::lock_guard lock(mutex_);
    woken_ = true;
  }
  changed_.notify_all();
}

void Wakeup::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

}  // namespace tavlod::telemetry
