#include "daemon/src/server/background.h"

#include <chrono>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/src/core/log.h"

// These tasks have no body yet. Each says so once and then holds its place for the life of the
// process, as the real task will, so that the start-up order stays the one the daemon keeps.

namespace tavlod {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> idle_forever(std::string_view target, std::string_view what) {
  core::log::info(target, "{} is not built yet", what);
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

namespace alerts {
asio::awaitable<void> run_alerts(std::shared_ptr<AppState>) {
  co_await idle_forever("tavlod::alerts", "the alert evaluator");
}
}  // namespace alerts

namespace now {
asio::awaitable<void> run_now_poller(std::shared_ptr<AppState>) {
  co_await idle_forever("tavlod::now", "the \"now\" poller");
}
}  // namespace now

}  // namespace tavlod
