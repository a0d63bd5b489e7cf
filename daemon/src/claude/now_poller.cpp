/*
 * Runs one endless loop that keeps the shared now state current. Each turn reads the app's
 * presence, polls its state document if it is there, prunes sessions when enough time has passed,
 * then sleeps. The sleep ends with the timer or with a message in a one-slot channel, which the
 * callback stored in the watch state fills when presence changes.
 */
#include "daemon/src/claude/now_poller.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/now.h"

namespace tavlod::claude {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Tells the poller that the app came or went. One buffered message is enough: the poller reads
// the presence afresh after each.
using Changes = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Errors come back as values instead of exceptions, so whichever wait finishes first ends the `||`
// wait below, even with an error.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

}  // namespace

asio::awaitable<void> poll_app_state(NowState& now, const app_link::AppLink& app) {
  auto reply = co_await app_link::mac_request(app, "GET", "/api/state", std::nullopt, "");
  if (!reply) co_return;
  auto body = co_await reply->read_all();
  if (!body) co_return;
  auto state = tavlo::parse_json<nlohmann::json>(*body);
  const auto* monitors = tavlo::json_array(state, "monitors");
  if (!monitors) co_return;
  for (const auto& monitor : *monitors) {
    auto game = tavlo::json_number(monitor, "game");
    if (!game) continue;
    auto current = tavlo::json_number(monitor, "current");
    // A game monitor without a numeric `current` also turns gaming off: with game 17, a current of
    // 17 gives true, 15 or nothing gives false.
    now.set_gaming(current && *current == *game);
    co_return;
  }
}

asio::awaitable<void> run_now_poller(std::shared_ptr<NowState> now,
                                     std::shared_ptr<const app_link::AppLink> app,
                                     std::shared_ptr<app_link::AppWatchState> watch,
                                     NowPollerOptions options) {
  auto executor = co_await asio::this_coro::executor;
  auto changes = std::make_shared<Changes>(executor, 1);
  {
    std::lock_guard lock(watch->pid_mutex);
    // The weak pointer keeps the watch state from owning the channel; once the poller's frame is
    // gone, the callback does nothing.
    watch->wake_presence = [weak = std::weak_ptr<Changes>(changes)] {
      if (auto changes = weak.lock()) changes->try_send(boost::system::error_code{});
    };
  }
  // By default 5 s * 6 = 30 s. The floor of 1 keeps a zero or negative `prune_every` from turning
  // the wait without an app into a busy loop.
  const auto prune_interval = options.interval * std::max(1, options.prune_every);
  auto last_prune = std::chrono::steady_clock::now();
  asio::steady_timer timer(executor);
  for (;;) {
    if (options.wakes) options.wakes->fetch_add(1, std::memory_order_relaxed);
    bool present = app_link::app_present(*watch);
    if (present) co_await poll_app_state(*now, *app);
    if (std::chrono::steady_clock::now() - last_prune >= prune_interval) {
      now->prune_sessions();
      last_prune = std::chrono::steady_clock::now();
    }
    // Without an app only the tidying wakes the poller, and rarely; the app's hello wakes it at
    // once, and its goodbye before the next poll.
    timer.expires_after(present ? options.interval : prune_interval);
    // A change that arrives after presence was read above stays buffered, so this wait ends at
    // once rather than missing it.
    co_await (timer.async_wait(kAwait) || changes->async_receive(kAwait));
  }
}

}  // namespace tavlod::claude
