#pragma once

// A `Schedule` for tests: it only records what is scheduled, and the test runs it when it likes,
// so time rules are checked without waiting.

#include <chrono>
#include <functional>
#include <vector>

#include "Mac/Pairing/Schedule.h"

namespace tavlo::testing {

class ManualSchedule {
 public:
  struct Entry {
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };

  Schedule schedule() {
    return [this](std::chrono::milliseconds delay, std::function<void()> work) {
      entries_.push_back({delay, std::move(work)});
    };
  }

  const std::vector<Entry>& entries() const { return entries_; }
  std::chrono::milliseconds lastDelay() const {
    return entries_.empty() ? std::chrono::milliseconds(-1) : entries_.back().delay;
  }
  // Runs the latest scheduled work (as when its time has come).
  void runLast() { entries_.back().work(); }
  void run(std::size_t index) { entries_.at(index).work(); }

 private:
  std::vector<Entry> entries_;
};

}  // namespace tavlo::testing
