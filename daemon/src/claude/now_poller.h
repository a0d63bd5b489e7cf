#pragma once

// The "now" list's background task: follows game mode from the Mac app's monitor state document
// (GET /api/state) and tidies away sessions that are all done. Log target `tavlod::now`.

#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavlod::app_link {
struct AppLink;
}

namespace tavlod::claude {

class NowState;

struct NowPollerOptions {
  // Before the first poll, and between polls.
  std::chrono::milliseconds first_wait{std::chrono::seconds(15)};
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  // Every this many polls, done sessions idle more than 10 minutes are dropped.
  int prune_every = 6;
};

// Asks the app for its monitor state once: gaming turns on when the first monitor with a "game"
// input shows it as "current", and off when it shows another; an app that cannot be reached, or a
// document without a game monitor, leaves gaming as it was.
boost::asio::awaitable<void> poll_app_state(NowState& now, const app_link::AppLink& app);

// Polls for the life of the process.
boost::asio::awaitable<void> run_now_poller(std::shared_ptr<NowState> now,
                                            std::shared_ptr<const app_link::AppLink> app,
                                            NowPollerOptions options = {});

}  // namespace tavlod::claude
