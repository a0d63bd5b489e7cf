#pragma once

// The phone's telemetry views served by the daemon itself: the process list, the app groups, one
// process's detail and quitting a process (GET /api/processes, /api/apps, /api/process, POST
// /api/process), the active alerts (GET /api/alerts), the accessories' batteries (GET
// /api/batteries) and the maintenance report (GET /api/maintenance).

#include <cstdint>
#include <optional>
#include <string_view>

#include "daemon/src/http/http.h"
#include "daemon/src/telemetry/views.h"

namespace tavlod::telemetry {

// Adds the routes above to the phone router.
void add_routes(http::Router& phone, TelemetryServices services);

// A process id as the phone writes it in a query: decimal digits with an optional leading "+",
// at most 4294967295.
std::optional<uint32_t> parse_pid(std::string_view text);

}  // namespace tavlod::telemetry
