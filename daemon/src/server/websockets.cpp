// The phone's WebSocket routes: the screen and terminal bridges and the live channel.

#include "daemon/src/app_link/bridges.h"
#include "daemon/src/live/live.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/server/server.h"
#include "daemon/src/server/services.h"

namespace tavlod::server {
namespace {

namespace asio = boost::asio;

// The route's session, run on the upgraded connection for as long as it lasts or until the
// device's sockets of `kind` are closed.
template <class Session>
http::Handler websocket_route(std::shared_ptr<Services> services, devices::SocketKind kind,
                              Session session) {
  // The captures live in the closure, not in the coroutine frame, so the handler must outlive the
  // coroutine it returns.
  return [services, kind, session](http::Request& request) -> asio::awaitable<http::Response> {
    if (auto rejection = http::websocket_rejection(request)) co_return std::move(*rejection);
    // With no calling device the id and name are empty and the session still runs. Both are copied
    // into strings that the upgrade callback owns, so it depends on neither `caller` nor
    // `request`.
    const auto* caller = security::calling_device(request);
    std::string device_id = caller ? caller->id : std::string();
    std::string device_name = caller ? caller->name : std::string();
    co_return http::websocket_upgrade(
        [services, kind, session, device_id, device_name](http::WebSocket& socket) {
          // An Asio awaitable starts suspended, so this call only builds the session's coroutine,
          // and `run` decides when its body starts. The session takes the name before the id; both
          // are strings, so a swap would compile.
          return services->device_sockets->run(device_id, kind,
                                               session(socket, services, device_name, device_id));
        });
  };
}

// Holding `services` by value keeps the access code alive in the coroutine frame until the bridge
// ends. The socket is only referenced and must outlive it.
asio::awaitable<void> bridge(http::WebSocket& socket, std::shared_ptr<Services> services,
                             std::string name, app_link::BridgeRoute route) {
  co_await app_link::bridge_to_app(socket, std::move(name), services->app->access_code, route);
}

}  // namespace

void add_websocket_routes(http::Router& phone, std::shared_ptr<Services> services) {
  phone.route("GET", "/ws/terminal",
              websocket_route(services, devices::SocketKind::kTerminal,
                              [](http::WebSocket& socket, std::shared_ptr<Services> services,
                                 std::string name, std::string) {
                                // The bridge needs no device id: websocket_route has already given
                                // it to device_sockets, under which this session runs.
                                return bridge(socket, std::move(services), std::move(name),
                                              app_link::kTerminalBridge);
                              }));
  phone.route("GET", "/ws/screen",
              websocket_route(services, devices::SocketKind::kScreen,
                              [](http::WebSocket& socket, std::shared_ptr<Services> services,
                                 std::string name, std::string) {
                                return bridge(socket, std::move(services), std::move(name),
                                              app_link::kScreenBridge);
                              }));
  phone.route(
      "GET", "/ws/live",
      websocket_route(services, devices::SocketKind::kLive,
                      [](http::WebSocket& socket, std::shared_ptr<Services> services,
                         std::string name, std::string id) {
                        // The sources are gathered when a live socket opens, not when the route is
                        // added, so each session gets its own set built from the shared parts.
                        return live::live_session(
                            socket, std::move(name), std::move(id),
                            live::daemon_sources(
                                {services->status_sources(), services->telemetry_services(),
                                 services->now, services->dev_overview, services->app_pause},
                                services->elevations));
                      }));
}

}  // namespace tavlod::server
