#pragma once

#include <functional>
#include <mutex>

// The displays' sleep as a backend without a way to turn displays off keeps it: the state last
// asked for, told to the observer when it changes. Thread-safe.
namespace platform::displays {

class RecordedSleep {
 public:
  bool asleep() const {
    std::lock_guard guard(mutex_);
    return asleep_;
  }
  void set(bool asleep) {
    std::function<void(bool)> observer;
    {
      std::lock_guard guard(mutex_);
      if (asleep_ == asleep) return;
      asleep_ = asleep;
      observer = observer_;
    }
    if (observer) observer(!asleep);
  }
  void observe(std::function<void(bool awake)> observer) {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
  }

 private:
  mutable std::mutex mutex_;
  bool asleep_ = false;
  std::function<void(bool)> observer_;
};

}  // namespace platform::displays
