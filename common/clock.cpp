/*
 * Reads time through one process-wide pointer that starts at the system clock and that a test can
 * swap; unix_now follows the swap.
 */
#include "common/clock.h"

#include <atomic>

namespace tavlo {
namespace {

class SystemClock : public Clock {
 public:
  std::chrono::steady_clock::time_point monotonic_now() override {
    return std::chrono::steady_clock::now();
  }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
};

SystemClock system_clock;
// Not owned: an installed clock must stay alive until it is replaced.
std::atomic<Clock*> current{&system_clock};

}  // namespace

Clock& Clock::get() {
  return *current.load(std::memory_order_acquire);
}

void Clock::set_for_testing(Clock* clock) {
  current.store(clock ? clock : &system_clock, std::memory_order_release);
}

uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // Tested before the cast, where a negative count would wrap to a huge unsigned value.
  if (since.count() < 0) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

uint64_t unix_now() {
  return unix_seconds(Clock::get().wall_now());
}

}  // namespace tavlo
