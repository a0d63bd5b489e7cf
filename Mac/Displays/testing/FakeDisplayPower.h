#pragma once

// The displays as a test wants them: their sleep set by the test or by the code under test, the
// idle time set by the test, and every request counted. Thread-safe.

#include <mutex>
#include <optional>
#include <vector>

#include "platform/displays/display_power.h"

namespace tavlo::testing {

class FakeDisplayPower final : public platform::displays::DisplayPower {
 public:
  using DisplayState = platform::displays::DisplayState;

  // One real display, awake, and nobody at the Mac.
  FakeDisplayPower() : displays_{{}} {}

  std::vector<DisplayState> online() override {
    std::lock_guard guard(mutex_);
    ++looks_;
    if (remainingLooks_ && --*remainingLooks_ == 0) {
      remainingLooks_.reset();
      setAsleepLocked(false);
    }
    return displays_;
  }
  // Wakes the displays at once, unless `wakeOnLook` asked for later.
  void declare_user_activity() override {
    std::lock_guard guard(mutex_);
    ++activities_;
    if (wakeOnLook_) {
      remainingLooks_ = wakeOnLook_;
    } else {
      setAsleepLocked(false);
    }
  }
  void sleep_now() override {
    std::lock_guard guard(mutex_);
    ++sleeps_;
    setAsleepLocked(true);
  }
  std::optional<double> seconds_since_input() override {
    std::lock_guard guard(mutex_);
    return idle_;
  }
  void observe(std::function<void(bool awake)> observer) override {
    std::lock_guard guard(mutex_);
    observer_ = std::move(observer);
  }
  std::string how() const override { return "recorded"; }

  void setDisplays(std::vector<DisplayState> displays) {
    std::lock_guard guard(mutex_);
    displays_ = std::move(displays);
  }
  void setAsleep(bool asleep) {
    std::lock_guard guard(mutex_);
    setAsleepLocked(asleep);
  }
  // After each wake, the displays first report awake at the `look`-th look.
  void wakeOnLook(int look) {
    std::lock_guard guard(mutex_);
    wakeOnLook_ = look;
  }
  void setIdle(std::optional<double> seconds) {
    std::lock_guard guard(mutex_);
    idle_ = seconds;
  }
  int activities() const {
    std::lock_guard guard(mutex_);
    return activities_;
  }
  int sleeps() const {
    std::lock_guard guard(mutex_);
    return sleeps_;
  }
  int looks() const {
    std::lock_guard guard(mutex_);
    return looks_;
  }

 private:
  void setAsleepLocked(bool asleep) {
    bool changed = false;
    for (auto& display : displays_) {
      changed = changed || display.asleep != asleep;
      display.asleep = asleep;
    }
    if (changed && observer_) observer_(!asleep);
  }

  mutable std::mutex mutex_;
  std::vector<DisplayState> displays_;
  std::optional<double> idle_ = 3600;
  std::optional<int> wakeOnLook_;
  std::optional<int> remainingLooks_;
  std::function<void(bool)> observer_;
  int activities_ = 0;
  int sleeps_ = 0;
  int looks_ = 0;
};

}  // namespace tavlo::testing
