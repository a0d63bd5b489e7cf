/*
 * Assembles the two routers the daemon answers on, one for phones and one for loopback clients.
 * Each feature adds its own handlers first, then the routers are wrapped in layers that run around
 * those handlers. A layer encloses those added before it, so a request meets the last one first
 * and its response leaves through it last. A phone request that matches no route goes on to the
 * Mac app.
 */
#include <nlohmann/json.hpp>

#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/claude_routes.h"
#include "daemon/src/core/version.h"
#include "daemon/src/devices/devices.h"
#include "daemon/src/devtools/devtools_routes.h"
#include "daemon/src/files/file_routes.h"
#include "daemon/src/http/compression.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/pairing/pair_routes.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/server/server.h"
#include "daemon/src/status/status.h"
#include "daemon/src/telemetry/telemetry_routes.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;
using http::Request;
using http::Response;

// Uses none of the services, so the answer does not depend on their state; the ordered JSON keeps
// the members in the order set here.
asio::awaitable<Response> health(Request&) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["service"] = "tavlod";
  body["version"] = core::kVersion;
  body["api"] = 1;
  co_return http::json_response(200, body);
}

// Marks a request that proved a paired phone's credential, for the transport: its connection is a
// phone's, which keeps its idle time and is never parted with early to make room.
asio::awaitable<Response> mark_phone(Request& request, const http::Handler& next) {
  Response response = co_await next(request);
  // Read only after `next`, because the authentication layer inside this one attaches the device;
  // a null device leaves the request unmarked.
  request.authenticated = security::calling_device(request) != nullptr;
  co_return response;
}

}  // namespace

void add_feature_routes(http::Router& phone, http::Router& local,
                        std::shared_ptr<Services> services) {
  phone.route("GET", "/health", health);
  pairing::add_routes(phone, local, services->pairing_services());
  status::add_routes(phone, local, services->status_sources());
  devices::add_routes(phone, local, services->device_services());
  files::add_routes(phone, services->file_services());
  devtools::add_routes(phone, services->devtools_services());
  claude::add_routes(phone, local, services->now);
  telemetry::add_routes(phone, services->telemetry_services());
  add_websocket_routes(phone, services);
}

Routers build_routers(std::shared_ptr<Services> services) {
  auto phone = std::make_shared<http::Router>();
  auto local = std::make_shared<http::Router>();
  add_feature_routes(*phone, *local, services);
  // A request passes compression, then the marking, then authentication, then a route or this
  // fallback. The pause is asked through a lambda, so its current state counts, not the one at
  // build time.
  phone->fallback(app_link::forward_to_mac(services->app))
      .layer(
          security::authenticate_phone(services->settings, services->elevations,
                                       [pause = services->app_pause] { return pause->paused(); }))
      .layer(mark_phone)
      .layer(http::compression());
  // The host check is outermost, so it precedes the access code check. With no fallback, an
  // unknown path ends in a bare 404.
  local->layer(security::require_access_code(services->app->access_code))
      .layer(security::loopback_only);
  return {phone, local};
}

}  // namespace tavlod::server
