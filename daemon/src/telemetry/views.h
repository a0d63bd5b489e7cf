#pragma once

// The telemetry documents the phone's routes and the live channel share.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

namespace tavlod::telemetry {

struct ProcessTable;
struct AlertTable;
struct BatteryCache;
struct Battery;
struct BrewOutdatedCache;

// What the telemetry routes and topics reach: assembled once at start, never changed.
struct TelemetryServices {
  std::shared_ptr<ProcessTable> processes;
  std::shared_ptr<AlertTable> alerts;
  std::shared_ptr<BatteryCache> batteries;
  std::shared_ptr<BrewOutdatedCache> maintenance;
};

// {"devices": [...], "low": 15}: the batteries and the level that counts as low.
nlohmann::ordered_json battery_document(const std::vector<Battery>& batteries);

// The views computed on the blocking pool: nothing when the job failed there. The process list
// and the app groups take an optional filter.
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> process_list_view(
    std::shared_ptr<ProcessTable> table, std::optional<std::string> filter);
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> app_groups_view(
    std::shared_ptr<ProcessTable> table, std::optional<std::string> filter);
boost::asio::awaitable<std::optional<nlohmann::ordered_json>> battery_view(
    std::shared_ptr<BatteryCache> cache);

}  // namespace tavlod::telemetry
