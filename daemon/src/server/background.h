#pragma once

// The daemon's background tasks, spawned once by the server runtime and never stopped.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "daemon/src/server/app_state.h"

namespace tavlod::alerts {
// Evaluates the alert rules for the life of the process.
boost::asio::awaitable<void> run_alerts(std::shared_ptr<AppState> state);
}  // namespace tavlod::alerts

namespace tavlod::now {
// Polls the Mac app's state for the "now" list for the life of the process.
boost::asio::awaitable<void> run_now_poller(std::shared_ptr<AppState> state);
}  // namespace tavlod::now
