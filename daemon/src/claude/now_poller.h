#pragma once

#include <boost/asio/awaitable.hpp>

// The "now" list: what Claude Code sessions are doing, polled from the Mac app. Log target
// `tavlod::now`.
namespace tavlod::claude {

// Polls the Mac app's state for the "now" list for the life of the process.
boost::asio::awaitable<void> run_now_poller();

}  // namespace tavlod::claude
