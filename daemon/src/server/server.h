#pragma once

// The daemon's two servers: the phone router over HTTPS on all IPv4 interfaces and the loopback
// router in plain HTTP on 127.0.0.1:8779, the listeners that serve them, and the responses the
// daemon's own handlers give.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "common/loopback.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/http/http.h"
#include "daemon/src/server/services.h"

namespace tavlod::server {

// The runtime's top-level task: raises the descriptor limit, spawns the background tasks and the
// loopback listener, builds the TLS configuration, binds 0.0.0.0:`port`, logs that it listens and
// serves the phone router there for the life of the process. Both listeners spread their
// connections over `workers`. A rejected certificate or key, or a
// port another process holds, ends the process with a line on standard error and status 1; a
// phone port that cannot be bound for another reason ends it abnormally.
boost::asio::awaitable<void> run_servers(std::shared_ptr<Services> services, uint16_t port,
                                         std::string certificate_der, std::string key_der,
                                         core::Workers& workers);

// Serves `router` in plain HTTP on 127.0.0.1:8779, each connection on the next of `workers`.
// When that address cannot be bound it logs a warning and ends; the daemon goes on without it.
boost::asio::awaitable<void> serve_loopback(std::shared_ptr<const http::Router> router,
                                            core::Workers& workers);

// The phone router and the loopback router, built together once at start.
struct Routers {
  std::shared_ptr<const http::Router> phone;
  std::shared_ptr<const http::Router> local;
};
Routers build_routers(std::shared_ptr<Services> services);

// Every feature's routes, added to the two routers: nothing else (no fallback, no layers).
void add_feature_routes(http::Router& phone, http::Router& local,
                        std::shared_ptr<Services> services);

// GET /ws/screen, /ws/terminal, /ws/live.
void add_websocket_routes(http::Router& phone, std::shared_ptr<Services> services);

}  // namespace tavlod::server
