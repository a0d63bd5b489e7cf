#include "daemon/src/server/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/core/version.h"
#include "daemon/src/http/http1.h"
#include "daemon/src/http/tls.h"
#include "daemon/src/server/background.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
// After a failed accept (out of descriptors, most often) the loop pauses instead of spinning.
constexpr auto kAcceptRetryDelay = 100ms;

tavlo::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                           const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  // Address reuse lets a restarted daemon bind at once while the old process's connections linger.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return tavlo::Error{ec.message(), ec.value()};
  return acceptor;
}

void report_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core::log::error("tavlod::server", "connection task failed: {}", e.what());
  }
}

using ConnectionServer = std::function<asio::awaitable<void>(tcp::socket)>;

// Accepts for ever; every connection runs as its own task on a strand of its own, so one slow
// client never holds up another and the accept loop never waits for one.
asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, ConnectionServer serve) {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor.async_accept(asio::make_strand(acceptor.get_executor()), kAwait);
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(kAwait);
      continue;
    }
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve(std::move(socket)), report_task_failure);
  }
}

}  // namespace

asio::awaitable<void> serve_loopback(std::shared_ptr<const http::Router> router) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor =
      bind_listener(executor, tcp::endpoint(asio::ip::address_v4::loopback(), kLoopbackPort));
  if (!acceptor) {
    core::log::warn("tavlod::server", "local listener :{} failed: {}", kLoopbackPort,
                    acceptor.error().message);
    co_return;
  }
  co_await accept_forever(*acceptor, [router](tcp::socket socket) {
    return http::serve_http1(std::move(socket), router);
  });
}

asio::awaitable<void> run_servers(std::shared_ptr<AppState> state, uint16_t port,
                                  std::string certificate_der, std::string key_der) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, alerts::run_alerts(state), asio::detached);
  asio::co_spawn(executor, now::run_now_poller(state), asio::detached);
  asio::co_spawn(executor, app_link::run_app_watch(state->app_watch_state), asio::detached);
  asio::co_spawn(executor, serve_loopback(local_router(state)), asio::detached);

  // Parsing the key is blocking work: it runs on the blocking pool, never on a worker thread.
  auto tls =
      co_await core::run_blocking([&] { return http::server_context(certificate_der, key_der); });
  if (!tls) {
    std::fflush(stdout);
    std::fprintf(stderr, "tavlod: TLS config failed: %s\n", tls.error().message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
  }

  core::log::info("tavlod::server", "tavlod {} listening on https://:{}", core::kVersion, port);
  auto router = public_router(state);
  auto acceptor = bind_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
  if (!acceptor) core::abnormal_end("server: " + acceptor.error().message);
  co_await accept_forever(*acceptor, [tls = *tls, router](tcp::socket socket) {
    return http::serve_https(std::move(socket), tls, router);
  });
}

}  // namespace tavlod::server
