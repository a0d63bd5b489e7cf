/*
 * Builds the two routers, one for phones and one for the Mac's own programs, over one shared
 * AppState. Each is returned as const, so routes and layers have to be added here.
 */
#include <nlohmann/json.hpp>

#include "daemon/src/auth.h"
#include "daemon/src/forward.h"
#include "daemon/src/pair_routes.h"
#include "daemon/src/server.h"

namespace tavlod::server {

namespace {

boost::asio::awaitable<http::Response> health(http::Request&) {
  nlohmann::ordered_json body;
  body["ok"] = true;
  body["service"] = "tavlod";
  body["version"] = "1.0.0";
  body["api"] = 1;
  co_return json_response(200, body);
}

}  // namespace

std::shared_ptr<const http::Router> public_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<http::Router>();
  router->route("GET", "/health", health);
  add_pairing_routes(*router, state);
  router->fallback(forward_to_mac(state));
  router->layer(authenticate_phone(state));
  return router;
}

std::shared_ptr<const http::Router> local_router(std::shared_ptr<AppState> state) {
  auto router = std::make_shared<http::Router>();
  add_invite_route(*router, state);
  router->layer(require_access_code(state));
  // The layer added last runs first: the Host is judged before the access code.
  router->layer(loopback_only);
  return router;
}

}  // namespace tavlod::server
