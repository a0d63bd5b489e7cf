#include <nlohmann/json.hpp>

#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/version.h"
#include "daemon/src/devices/devices.h"
#include "daemon/src/files/file_routes.h"
#include "daemon/src/http/compression.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/pairing/pair_routes.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/server/server.h"
#include "daemon/src/status/status.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

Response not_implemented() {
  return http::error_response(501, "not implemented");
}

// A route whose handler has not been built yet: it answers 501 rather than pretend.
asio::awaitable<Response> pending(Request&) {
  co_return not_implemented();
}

// A WebSocket route whose session has not been built yet: a request that is no valid upgrade
// gets the WebSocket layer's rejection, a valid one 501.
asio::awaitable<Response> pending_websocket(Request& request) {
  if (auto rejection = http::websocket_rejection(request)) co_return std::move(*rejection);
  co_return not_implemented();
}

asio::awaitable<Response> health(Request&) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["service"] = "tavlod";
  body["version"] = core::kVersion;
  body["api"] = 1;
  co_return http::json_response(200, body);
}

}  // namespace

std::shared_ptr<const http::Router> public_router(std::shared_ptr<Services> services) {
  auto router = std::make_shared<http::Router>();
  const auto whole = http::kWholeBody;
  (*router)
      .route("GET", "/health", health)
      .route("GET", "/api/hello", pending)
      .route("GET", "/api/capabilities", pending)
      .route("GET", "/api/status", pending)
      .route("GET", "/api/system", pending)
      .route("GET", "/api/processes", pending)
      .route("GET", "/api/process", pending)
      .route("POST", "/api/process", pending, whole)
      .route("POST", "/api/mac", pending, whole)
      .route("GET", "/api/dev", pending)
      .route("GET", "/api/alerts", pending)
      .route("GET", "/api/apps", pending)
      .route("GET", "/api/batteries", pending)
      .route("POST", "/api/upload", pending)  // body streamed to the disk, no limit
      .route("GET", "/api/files", pending)
      .route("GET", "/api/files/get", pending)
      .route("GET", "/api/files/thumb", pending)
      .route("POST", "/api/files/reveal", pending, whole)
      .route("GET", "/api/maintenance", pending)
      .route("GET", "/api/now", pending)
      .route("GET", "/ws/screen", pending_websocket)
      .route("GET", "/ws/terminal", pending_websocket)
      .route("GET", "/ws/live", pending_websocket)
      .route("POST", "/api/fs/grant", pending)
      .route("POST", "/api/fs/grant/revoke", pending)
      .route("GET", "/api/fs/get", pending)  // body streamed from the app
      .route("PUT", "/api/fs/put", pending)  // body streamed to the app, no limit
      .route("GET", "/api/screen/stream", pending)
      .route("GET", "/api/dev/containers", pending)
      .route("POST", "/api/dev/container", pending, whole)
      .route("GET", "/api/dev/logs", pending)
      .route("GET", "/api/dev/servers", pending)
      .route("POST", "/api/dev/server/stop", pending, whole)
      .route("GET", "/api/dev/brew", pending)
      .route("POST", "/api/dev/brew/service", pending, whole)
      .route("POST", "/api/pair/start", pending, whole)
      .route("POST", "/api/pair/finish", pending, whole)
      .route("POST", "/api/elevate", pending, whole)
      .route("GET", "/api/devices", pending)
      .route("DELETE", "/api/devices/{id}", pending)
      .route("POST", "/api/mac-app/open", pending)
      .fallback(app_link::forward_to_mac(services->app));
  // Handlers built in their own modules take their places in the table above.
  pairing::add_pairing_routes(*router, services->pairing_services());
  status::add_status_routes(*router, services->status_sources());
  devices::add_device_routes(*router, services->device_services());
  add_websocket_routes(*router, services);
  files::add_file_routes(*router, services->file_services());
  (*router).layer(security::authenticate_phone(services->settings, services->security)).layer(http::compression());
  return router;
}

std::shared_ptr<const http::Router> local_router(std::shared_ptr<Services> services) {
  auto router = std::make_shared<http::Router>();
  const auto whole = http::kWholeBody;
  (*router)
      .route("POST", "/local/pair/invite", pending)
      .route("GET", "/local/capabilities", pending)
      .route("POST", "/local/claude", pending, whole)
      .route("GET", "/local/status", pending)
      .route("POST", "/local/device-shell", pending, whole)
      .route("POST", "/local/device-revoke", pending, whole)
      .route("POST", "/local/app/hello", pending, whole)
      .route("POST", "/local/app/goodbye", pending, whole);
  pairing::add_invite_route(*router, services->pairing_services());
  status::add_local_status_routes(*router, services->status_sources());
  devices::add_local_device_routes(*router, services->device_services());
  (*router).layer(security::require_access_code(services->app->access_code)).layer(security::loopback_only);
  return router;
}

}  // namespace tavlod::server
