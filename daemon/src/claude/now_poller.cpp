#include "daemon/src/claude/now_poller.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/now.h"

namespace tavlod::claude {

namespace asio = boost::asio;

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
    now.set_gaming(current && *current == *game);
    co_return;
  }
}

asio::awaitable<void> run_now_poller(std::shared_ptr<NowState> now,
                                     std::shared_ptr<const app_link::AppLink> app,
                                     NowPollerOptions options) {
  asio::steady_timer timer(co_await asio::this_coro::executor, options.first_wait);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  for (int pass = 1;; ++pass) {
    co_await poll_app_state(*now, *app);
    if (pass % options.prune_every == 0) now->prune_sessions();
    timer.expires_after(options.interval);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tavlod::claude
