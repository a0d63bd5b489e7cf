#pragma once

// The daemon's own handlers for status, capabilities, devices, the app's presence and the phone's
// WebSockets, added to the phone router and the loopback router.

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/http/http.h"

namespace tavlod {
struct AppState;
}
namespace tavlod::state {
struct PairedDevice;
}

namespace tavlod::server {

inline constexpr const char* kVersion = "1.0.0";

// GET /health, /api/status, /api/system, /api/capabilities, /api/screen/stream.
void add_status_routes(http::Router& phone, std::shared_ptr<AppState> state);
// GET /local/capabilities.
void add_local_status_routes(http::Router& local, std::shared_ptr<AppState> state);
// GET /api/devices, DELETE /api/devices/{id}.
void add_device_routes(http::Router& phone, std::shared_ptr<AppState> state);
// GET /ws/screen, /ws/terminal, /ws/live.
void add_websocket_routes(http::Router& phone, std::shared_ptr<AppState> state);
// GET /local/status; POST /local/device-shell, /local/device-revoke, /local/app/hello,
// /local/app/goodbye.
void add_local_device_routes(http::Router& local, std::shared_ptr<AppState> state);

// The paired device the authentication middleware attached to a phone request; nothing on the
// loopback router.
const state::PairedDevice* calling_device(const http::Request& request);

// The system document: identity, load, memory, network, disks, uptime, thermal and keep-awake
// state, the sampler's histories and sensors. Marks the sampler as wanted.
nlohmann::ordered_json system_snapshot(AppState& state);

// Removes the device and its elevation grants and closes its open WebSockets: {"ok": true}, or
// 404 "no such device" (its grants are dropped all the same).
http::Response revoke_device(AppState& state, std::string_view device_id);

}  // namespace tavlod::server
