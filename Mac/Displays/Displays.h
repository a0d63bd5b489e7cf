#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/displays/display_power.h"

namespace tavlo {

// The Mac's displays: tells every time they go to sleep or wake, and wakes or sleeps them on
// request. Everything that wakes or sleeps the displays goes through `wake()` and `sleep()`.
// Lives on the GUI thread.
class Displays {
 public:
  // The app's own virtual display reports these numbers; it never counts as a display that sleeps.
  static constexpr uint32_t kVirtualVendor = 13398;
  static constexpr uint32_t kVirtualModel = 4661;

  struct Options {
    // Default: the platform's shared one.
    platform::displays::DisplayPower* power = nullptr;
    // From `sleep()` to the displays going to sleep.
    std::chrono::milliseconds sleepDelay{300};
  };

  static Displays& shared();
  Displays();
  explicit Displays(Options options);
  ~Displays();
  Displays(const Displays&) = delete;
  Displays& operator=(const Displays&) = delete;

  // Starts telling the displays' sleep and wake to the log and to `onChange`; once.
  void start();
  // Declares the local user active, which wakes sleeping displays. Returns at once.
  void wake();
  // Puts the displays to sleep a moment from now, then runs `slept` (when given) on the GUI
  // thread. Returns at once.
  void sleep(std::function<void()> slept = {});

  // Whether every display but the app's virtual one sleeps; false when there is no such display.
  bool allAsleep() const;
  static bool allAsleep(const std::vector<platform::displays::DisplayState>& displays);
  // Seconds since the local user last used a keyboard, pointer or the like; nothing when unknown.
  std::optional<double> secondsSinceInput() const;

  // `onChange(on)` on every sleep (false) and wake (true) once started, on the GUI thread; the
  // Home Assistant client sets it.
  void setOnChange(std::function<void(bool on)> onChange) { onChange_ = std::move(onChange); }

 private:
  void changed(bool on);

  Options options_;
  bool started_ = false;
  std::function<void(bool)> onChange_;
  // Expires with this object, so a change told later finds it gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace tavlo
