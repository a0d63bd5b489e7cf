#pragma once

// What the daemon's transport targets share: a router shaped like the daemon's (whole JSON
// bodies, a small limit, a streamed upload, query parameters, a path parameter, a WebSocket, a
// fallback), and a connection that serves the input as one client's bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "daemon/src/http/http.h"
#include "daemon/src/http/http1.h"

namespace tavlo::fuzz {

std::shared_ptr<const tavlod::http::Router> daemon_shaped_router();

// Serves `bytes`, all that the client sends before it closes its side, on a connection of
// `serve`, reads every answer and returns once the connection has ended.
using ServeFunction = boost::asio::awaitable<void> (*)(boost::asio::ip::tcp::socket,
                                                       std::shared_ptr<const tavlod::http::Router>,
                                                       tavlod::http::ServeOptions);
void serve_raw(std::string_view bytes, ServeFunction serve);

}  // namespace tavlo::fuzz
