#pragma once

// What the phone reads about the Mac: status, the system document, capabilities and the screen
// probe.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/http/http.h"

namespace tavlod {
struct AppState;
}

namespace tavlod::status {

// GET /api/status, /api/system, /api/capabilities, /api/screen/stream.
void add_status_routes(http::Router& phone, std::shared_ptr<AppState> state);
// GET /local/capabilities.
void add_local_status_routes(http::Router& local, std::shared_ptr<AppState> state);

// The system document: identity, load, memory, network, disks, uptime, thermal and keep-awake
// state, the sampler's histories and sensors. Marks the sampler as wanted.
nlohmann::ordered_json system_snapshot(AppState& state);

}  // namespace tavlod::status
