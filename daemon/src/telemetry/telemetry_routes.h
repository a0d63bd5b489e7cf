#pragma once

// The phone's telemetry views served by the daemon itself: the process list, the app groups, one
// process's detail and quitting a process (GET /api/processes, /api/apps, /api/process, POST
// /api/process), the active alerts (GET /api/alerts) and the accessories' batteries (GET
// /api/batteries).

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::telemetry {

struct ProcessTable;
struct AlertTable;
struct BatteryCache;
struct Battery;

// What the telemetry routes reach: assembled once at start, never changed.
struct TelemetryServices {
  std::shared_ptr<ProcessTable> processes;
  std::shared_ptr<AlertTable> alerts;
  std::shared_ptr<BatteryCache> batteries;
};

// Adds the routes above to the phone router.
void add_routes(http::Router& phone, TelemetryServices services);

// {"devices": [...], "low": 15}: the batteries and the level that counts as low.
nlohmann::ordered_json battery_document(const std::vector<Battery>& batteries);

// A process id as the phone writes it in a query: decimal digits with an optional leading "+",
// at most 4294967295.
std::optional<uint32_t> parse_pid(std::string_view text);

}  // namespace tavlod::telemetry
