#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/src/core/async_mutex.h"

// The maintenance report: how the Time Machine backups stand (`tmutil`) and which Homebrew
// packages are out of date (`brew outdated`), the latter kept for half an hour because it is slow.
// Nothing here is logged and nothing fails: a missing or slow tool gives the neutral values.
namespace tavlod::telemetry {

// A Homebrew summary from a successful run is reused this long.
inline constexpr std::chrono::seconds kBrewOutdatedFreshFor{1800};
inline constexpr std::chrono::seconds kTmutilLimit{10};
inline constexpr std::chrono::seconds kBrewLimit{60};

// The last Homebrew summary of a successful run and when it was stored (monotonic). `lock` is held
// across a whole Homebrew check, so concurrent reports run one `brew` at a time.
struct BrewOutdatedCache {
  core::AsyncMutex lock;
  std::optional<std::pair<nlohmann::ordered_json, std::chrono::steady_clock::time_point>> entry;
};

struct MaintenanceReport {
  nlohmann::ordered_json time_machine;
  nlohmann::ordered_json homebrew;
};

// {"configured", "destination", "running", "percent", "phase"} from the output of `tmutil
// destinationinfo` and `tmutil status` (empty when a run gave nothing).
nlohmann::ordered_json time_machine_summary(std::string_view destinations, std::string_view status);

// {"name", "installed", "current", "pinned"} of one entry of brew's JSON.
nlohmann::ordered_json package_record(const nlohmann::ordered_json& entry);

// {"installed": true, "formulae", "casks", "checked"} from `brew outdated --json=v2` output.
nlohmann::ordered_json homebrew_summary(std::string_view output, uint64_t checked);

// Both halves, made concurrently. The Homebrew half reuses a stored summary younger than 30
// minutes unless `force`; a run that fails gives {"installed": false} and is not stored.
boost::asio::awaitable<MaintenanceReport> maintenance_report(
    std::shared_ptr<BrewOutdatedCache> cache, bool force);

// {"timeMachine", "homebrew"}.
nlohmann::ordered_json maintenance_document(const MaintenanceReport& report);

}  // namespace tavlod::telemetry
