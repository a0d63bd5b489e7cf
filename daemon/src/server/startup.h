#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "common/loopback.h"

// The daemon's process start and its server start-up.
namespace tavlod::server {

// The phone server's port from the value of TAVLOD_PORT: an optional single "+" and one or more
// ASCII digits up to 65535 (0 included); anything else, no value or invalid UTF-8 gives 8777.
uint16_t port_from_env(std::optional<std::string_view> value);

// Opens /dev/null on any closed standard descriptor and ignores SIGPIPE, so that writing to a
// closed connection fails with an error instead of ending the process.
void prepare_process();

// The server start-up: logging, port, TLS identity, access code, the background threads, the
// shared state, then the asynchronous runtime serving both routers until the process ends.
// Returns the exit status of a start-up failure.
int run_server();

}  // namespace tavlod::server
