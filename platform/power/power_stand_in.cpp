/*
 * Imitates the power service in memory: it gives out identifiers and counts those not yet
 * released. Before each new assertion it reads the environment for a forced failure, so a test can
 * switch failures on and off on a live object. Assertions already held are unaffected.
 */
#include "platform/power/power.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

namespace platform::power {
namespace {

// The status the stand-in is told to fail with, if any.
std::optional<int32_t> forced_failure() {
  const char* text = std::getenv("TAVLO_POWER_FAIL");
  if (!text || !*text) return std::nullopt;
  // `from_chars` leaves the value alone when it finds no number: "garbage" yields `kGeneralError`,
  // while "-536870199" yields that number.
  int32_t status = kGeneralError;
  std::from_chars(text, text + std::strlen(text), status);
  return status;
}

class StandInAssertions : public PowerAssertions {
 public:
  tavlo::Result<uint32_t> prevent_idle_sleep(const std::string&) override {
    if (auto status = forced_failure()) {
      return tavlo::Error{"power assertion refused", *status};
    }
    std::lock_guard lock(mutex_);
    uint32_t id = next_id_++;
    held_.insert(id);
    return id;
  }

  void release(uint32_t id) override {
    std::lock_guard lock(mutex_);
    // Erasing an absent identifier does nothing, so a second release does not lower the count.
    held_.erase(id);
  }

  std::size_t held_count() const override {
    std::lock_guard lock(mutex_);
    return held_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::set<uint32_t> held_;
  uint32_t next_id_ = 1;
};

}  // namespace

std::unique_ptr<PowerAssertions> create_stand_in() {
  return std::make_unique<StandInAssertions>();
}

}  // namespace platform::power
