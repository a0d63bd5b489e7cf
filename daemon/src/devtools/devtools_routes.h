#pragma once

// The phone's developer tools: the developer overview (GET /api/dev), containers (GET
// /api/dev/containers, /api/dev/logs, POST /api/dev/container), Homebrew services (GET
// /api/dev/brew, POST /api/dev/brew/service) and dev servers (GET /api/dev/servers, POST
// /api/dev/server/stop); keep-awake and locking the Mac (POST /api/mac) and reopening the Mac app
// (POST /api/mac-app/open). Log target `tavlod::devtools`.

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::app_link {
struct AppLink;
}
namespace tavlod::state {
class SettingsStore;
}

namespace tavlod::devtools {

struct DevOverviewCache;

// What the developer routes reach: assembled once at start, never changed.
struct DevtoolsServices {
  std::shared_ptr<const app_link::AppLink> app;
  std::shared_ptr<state::SettingsStore> settings;
  std::shared_ptr<DevOverviewCache> overview;
  // The system document of GET /api/system, which POST /api/mac answers with.
  std::function<nlohmann::ordered_json()> system_document;
};

void add_routes(http::Router& phone, DevtoolsServices services);

}  // namespace tavlod::devtools
