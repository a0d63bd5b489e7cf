#pragma once

// What the phone reads about the Mac: status, the system document, capabilities and the screen
// probe.

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::app_link {
struct AppLink;
}
namespace tavlod::state {
class SettingsStore;
}
namespace tavlod::telemetry {
struct SamplerRecord;
}

namespace tavlod::status {

// What the status documents read: assembled once at start, never changed.
struct StatusSources {
  std::shared_ptr<const app_link::AppLink> app;
  std::shared_ptr<state::SettingsStore> settings;
  std::shared_ptr<telemetry::SamplerRecord> sampler;
  std::string pin;  // of the TLS identity
};

// Phone: GET /api/status, /api/system, /api/capabilities, /api/screen/stream.
// Loopback: GET /local/capabilities.
void add_routes(http::Router& phone, http::Router& local, StatusSources sources);

// The system document: identity, load, memory, network, disks, uptime, thermal and keep-awake
// state, the sampler's histories and sensors. Marks the sampler as wanted.
nlohmann::ordered_json system_snapshot(const StatusSources& sources);

}  // namespace tavlod::status
