#pragma once

// The bridges of the phone's `/ws/screen` and `/ws/terminal` to the Mac app's stream server
// (127.0.0.1:8780) and terminal server (127.0.0.1:8782). A bridge writes the hello frame with the
// access code itself, so the phone never learns the code, then copies bytes both ways without
// looking at them. Log target `tavlod::app_link`.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/loopback.h"
#include "daemon/src/http/http.h"

namespace tavlod::app_link {

// One route's bridge: the app server's loopback port, the label of its log lines, and the largest
// WebSocket message the phone may send.
struct BridgeRoute {
  uint16_t port;
  std::string_view label;
  std::size_t max_message;
};

inline constexpr BridgeRoute kTerminalBridge{tavlo::loopback::kTerminalPort, "terminal",
                                             1024 * 1024};
inline constexpr BridgeRoute kScreenBridge{tavlo::loopback::kStreamPort, "screen stream",
                                           2 * 1024 * 1024};

// Each read from the app goes to the phone as one binary message of at most this many bytes.
inline constexpr std::size_t kReadBuffer = 256 * 1024;

// The type-7 frame the phone gets when the app cannot be reached.
inline constexpr std::string_view kAppNotRunning =
    "Tavlo isn't running on the Mac. Open it from Applications.";
std::string app_not_running_frame();

// Runs one bridge to its end. Sets the route's message limit on `socket`. When the app does not
// accept the connection the phone gets the error frame and a close without a status code; when
// the app or the phone ends its side, the other side is closed too.
boost::asio::awaitable<void> bridge_to_app(http::WebSocket& socket, std::string device_name,
                                           std::string access_code, BridgeRoute route);

// Whether the stream server accepts connections: {"available": bool}. Connects and closes at
// once without sending anything.
boost::asio::awaitable<bool> probe_stream_server(uint16_t port = tavlo::loopback::kStreamPort);

}  // namespace tavlod::app_link
