#pragma once

// The "now" list's background task: follows game mode from the Mac app's monitor state document
// (GET /api/state) while an app is there to ask, and tidies away sessions that are all done. Log
// target `tavlod::claude`.

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace tavlod::app_link {
struct AppLink;
struct AppWatchState;
}  // namespace tavlod::app_link

namespace tavlod::claude {

class NowState;

struct NowPollerOptions {
  // Between polls while the app is there.
  std::chrono::milliseconds interval{std::chrono::seconds(5)};
  // Done sessions idle more than 10 minutes are dropped this many intervals apart.
  int prune_every = 6;
  // Counts the poller's wake-ups, when given.
  std::shared_ptr<std::atomic<uint64_t>> wakes;
};

// Asks the app for its monitor state once: gaming turns on when the first monitor with a "game"
// input shows it as "current", and off when it shows another; an app that cannot be reached, or a
// document without a game monitor, leaves gaming as it was.
boost::asio::awaitable<void> poll_app_state(NowState& now, const app_link::AppLink& app);

// Runs for the life of the process. Polls only while an app is present (`app_present` of
// `watch`): at once when it says hello, then every `interval` until its goodbye or its end; while
// none is, it opens no connection to the app's port.
boost::asio::awaitable<void> run_now_poller(std::shared_ptr<NowState> now,
                                            std::shared_ptr<const app_link::AppLink> app,
                                            std::shared_ptr<app_link::AppWatchState> watch,
                                            NowPollerOptions options = {});

}  // namespace tavlod::claude
