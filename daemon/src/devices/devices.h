#pragma once

// The paired devices as both routers show them, and the Mac app's hello and goodbye.

#include <memory>
#include <string_view>

#include "daemon/src/app_link/app_pause.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/devices/device_sockets.h"
#include "daemon/src/http/http.h"
#include "daemon/src/security/elevations.h"

namespace tavlod::state {
class SettingsStore;
}

namespace tavlod::devices {

// What the device handlers reach: assembled once at start, never changed.
struct DeviceServices {
  std::shared_ptr<state::SettingsStore> settings;
  std::shared_ptr<security::Elevations> elevations;
  std::string pin;                         // the TLS pin, for the device list
  std::shared_ptr<DeviceSockets> sockets;  // the phone WebSockets open right now
  std::shared_ptr<app_link::AppWatchState> app_watch;
  std::shared_ptr<app_link::AppPause> app_pause;  // told by the app's hello
};

// Phone: GET /api/devices, DELETE /api/devices/{id}.
// Loopback: GET /local/status; POST /local/device-shell, /local/device-revoke, /local/app/hello
// ({"pid", "paused"}), /local/app/goodbye.
void add_routes(http::Router& phone, http::Router& local, DeviceServices services);

// Removes the device and its elevation grants and closes its open WebSockets: {"ok": true}, or
// 404 "no such device" (its grants are dropped all the same).
http::Response revoke_device(const DeviceServices& services, std::string_view device_id);

}  // namespace tavlod::devices
