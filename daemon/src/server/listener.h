#pragma once

// The daemon's listening sockets and their accept loop: how a socket is opened, what every
// accepted connection gets before it is served, and how many connections are served at once.

#include <cstddef>
#include <cstdint>
#include <functional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"

namespace tavlod::server {

using tcp = boost::asio::ip::tcp;

// How many connections a listener serves at once. A connection beyond either cap is closed as soon
// as it is accepted, before any byte of it is read.
struct ConnectionLimits {
  std::size_t total = 0;
  // Connections from one peer address; 0: no cap of its own (the loopback listener, whose clients
  // all come from 127.0.0.1).
  std::size_t per_address = 0;
};

// Opens a TCP listening socket on `endpoint`: close-on-exec, address reuse on (a restarted daemon
// binds at once while the old process's connections linger), a backlog of 128. The error carries
// the system's error number as its code.
tavlo::Result<tcp::acceptor> bind_listener(const boost::asio::any_io_executor& executor,
                                           const tcp::endpoint& endpoint);

// Whether the listener is nearly full: fewer than a quarter of its places are free. Its
// connections read it after each answer.
using Crowded = std::function<bool()>;
using ConnectionServer = std::function<boost::asio::awaitable<void>(tcp::socket, Crowded)>;
// Gives the executor a new connection is accepted onto (the daemon's: the next worker in turn).
using ConnectionPlacement = std::function<boost::asio::any_io_executor()>;

// Accepts for ever. Each connection within `limits` is made close-on-exec with TCP_NODELAY on
// and runs `serve` as its own task, so one slow client never holds up another and the loop never
// waits for one. The task runs where `place` puts it, or on a strand of the acceptor's executor
// of its own when `place` is empty.
boost::asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, ConnectionLimits limits,
                                            ConnectionServer serve, ConnectionPlacement place = {});

// Raises this process's soft limit on open descriptors to its hard limit (launchd starts an agent
// with 256) and returns the soft limit in force afterwards.
uint64_t raise_descriptor_limit();

// The caps of the phone listener and of the loopback listener with `descriptor_limit` open
// descriptors, leaving room for everything else the daemon keeps open.
ConnectionLimits phone_connection_limits(uint64_t descriptor_limit);
ConnectionLimits loopback_connection_limits();

}  // namespace tavlod::server
