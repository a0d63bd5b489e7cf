#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// Time Machine as the phone sees it, from `tmutil` (through the tools resolver) and Time
// Machine's "AutoBackup" preference:
//   {"configured", "name"?, "kind"?, "automatic", "latest"?, "running"?, "percent"?}
// "name" and "kind" describe the first destination, "latest" is the latest backup's time in Unix
// seconds and "percent" a running backup's progress as `tmutil` reports it. Whatever cannot be
// read is left out; nothing here fails.
//
// A status is handed out again for 300 s after it was built (by `Clock::get()`'s monotonic
// time). Thread-safe: `status` holds `mutex_` across a rebuild, so one set of `tmutil` runs
// happens at a time and callers that waited get its result. A `tmutil` run that outlives
// `toolLimit` is ended and counts as one that gave nothing, so a hung tool cannot hold the
// callers, and the blocking pool threads they wait on, for good.
class BackupStatus {
 public:
  static constexpr std::chrono::milliseconds kToolLimit{10'000};

  explicit BackupStatus(std::chrono::milliseconds toolLimit = kToolLimit) : toolLimit_(toolLimit) {}

  static BackupStatus& shared();

  // With `fresh` false a status younger than 300 s is returned unchanged; with true it is rebuilt.
  nlohmann::ordered_json status(bool fresh);

  // The time of a backup named by `tmutil latestbackup`'s output (the path's last component
  // begins "yyyy-MM-dd-HHmmss", in the local time zone), in Unix seconds; nothing when it does
  // not.
  static std::optional<int64_t> latestBackupTime(const std::string& output);

 private:
  nlohmann::ordered_json build();

  const std::chrono::milliseconds toolLimit_;
  std::mutex mutex_;
  std::optional<std::pair<std::chrono::steady_clock::time_point, nlohmann::ordered_json>> cached_;
};

// GET /api/backup: the Time Machine status, cached as above.
class BackupRoutes {
 public:
  static void registerRoutes(LocalAPI& api, BackupStatus& status = BackupStatus::shared());
};

}  // namespace tavlo
