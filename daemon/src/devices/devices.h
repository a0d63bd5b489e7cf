#pragma once

// The paired devices as both routers show them, and the Mac app's hello and goodbye.

#include <memory>
#include <string_view>

#include "daemon/src/http/http.h"

namespace tavlod {
struct AppState;
}

namespace tavlod::devices {

// GET /api/devices, DELETE /api/devices/{id}.
void add_device_routes(http::Router& phone, std::shared_ptr<AppState> state);
// GET /local/status; POST /local/device-shell, /local/device-revoke, /local/app/hello,
// /local/app/goodbye.
void add_local_device_routes(http::Router& local, std::shared_ptr<AppState> state);

// Removes the device and its elevation grants and closes its open WebSockets: {"ok": true}, or
// 404 "no such device" (its grants are dropped all the same).
http::Response revoke_device(AppState& state, std::string_view device_id);

}  // namespace tavlod::devices
