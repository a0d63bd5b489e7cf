#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace tavlo {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
uint64_t unix_now();

// The clocks that time rules read. Production code asks `Clock::get()`; a test installs a
// ManualClock so that a 30-second rule takes no time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point monotonic_now() = 0;
  virtual std::chrono::system_clock::time_point wall_now() = 0;

  static Clock& get();
  // Installs `clock` for the whole process (nullptr restores the system clock). Not thread-safe
  // against concurrent readers: call it before the code under test starts.
  static void set_for_testing(Clock* clock);
};

// A clock that moves only when told to.
class ManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override { return monotonic_; }
  std::chrono::system_clock::time_point wall_now() override { return wall_; }
  void advance(std::chrono::nanoseconds by) {
    monotonic_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  void set_wall(std::chrono::system_clock::time_point t) { wall_ = t; }

 private:
  std::chrono::steady_clock::time_point monotonic_{std::chrono::hours(1000)};
  std::chrono::system_clock::time_point wall_{std::chrono::seconds(1'800'000'000)};
};

// A ManualClock that other threads may read while the test thread moves it.
class SharedManualClock : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    std::lock_guard lock(mutex_);
    return clock_.monotonic_now();
  }
  std::chrono::system_clock::time_point wall_now() override {
    std::lock_guard lock(mutex_);
    return clock_.wall_now();
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    clock_.advance(by);
  }

 private:
  std::mutex mutex_;
  ManualClock clock_;
};

// Seconds since the epoch for a wall-clock instant; 0 before the epoch.
uint64_t unix_seconds(std::chrono::system_clock::time_point t);

}  // namespace tavlo
