// The phone's WebSocket routes: the screen and terminal bridges and the live channel.

#include "daemon/src/app_link/stream.h"
#include "daemon/src/live/live.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/server/app_state.h"
#include "daemon/src/state/settings_store.h"

namespace tavlod::server {
namespace {

namespace asio = boost::asio;

// The route's session, run on the upgraded connection for as long as it lasts or until the
// device's sockets of `kind` are closed.
template <class Session>
http::Handler websocket_route(std::shared_ptr<AppState> state, devices::SocketKind kind,
                              Session session) {
  return [state, kind, session](http::Request& request) -> asio::awaitable<http::Response> {
    if (auto rejection = http::websocket_rejection(request)) co_return std::move(*rejection);
    const auto* caller = security::calling_device(request);
    std::string device_id = caller ? caller->id : std::string();
    std::string device_name = caller ? caller->name : std::string();
    co_return http::websocket_upgrade(
        [state, kind, session, device_id, device_name](http::WebSocket& socket) {
          return state->device_sockets->run(device_id, kind,
                                            session(socket, state, device_name, device_id));
        });
  };
}

asio::awaitable<void> bridge(http::WebSocket& socket, std::shared_ptr<AppState> state,
                             std::string name, app_link::BridgeRoute route) {
  co_await app_link::bridge_to_app(socket, std::move(name), state->access_code, route);
}

}  // namespace

void add_websocket_routes(http::Router& phone, std::shared_ptr<AppState> state) {
  phone.route("GET", "/ws/terminal",
              websocket_route(state, devices::SocketKind::kTerminal,
                              [](http::WebSocket& socket, std::shared_ptr<AppState> state,
                                 std::string name, std::string) {
                                return bridge(socket, std::move(state), std::move(name),
                                              app_link::kTerminalBridge);
                              }));
  phone.route("GET", "/ws/screen",
              websocket_route(state, devices::SocketKind::kScreen,
                              [](http::WebSocket& socket, std::shared_ptr<AppState> state,
                                 std::string name, std::string) {
                                return bridge(socket, std::move(state), std::move(name),
                                              app_link::kScreenBridge);
                              }));
  phone.route("GET", "/ws/live",
              websocket_route(state, devices::SocketKind::kLive,
                              [](http::WebSocket& socket, std::shared_ptr<AppState> state,
                                 std::string name, std::string id) {
                                return live::live_session(socket, std::move(name), std::move(id),
                                                          live::daemon_sources(state));
                              }));
}

}  // namespace tavlod::server
