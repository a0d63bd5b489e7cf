/*
 * Brings up the phone listener over TLS and the loopback listener in plain HTTP, and hands
 * accepted sockets to coroutines on the workers. run_servers is the top-level task: it detaches
 * the background tasks and serve_loopback, then stays in the phone's accept loop itself. Both
 * routers come from one build_routers call and so share one Services. A failed loopback bind costs
 * that listener alone, while a failed TLS set-up or phone bind ends the process.
 */
#include "daemon/src/server/server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/claude/now_poller.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/core/version.h"
#include "daemon/src/http/http1.h"
#include "daemon/src/http/tls.h"
#include "daemon/src/server/listener.h"
#include "daemon/src/telemetry/alerts.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;

// Ends the start-up with `message` and status 1.
[[noreturn]] void end_start_up(const std::string& message) {
  core::log::start_up_failure("tavlod::server", message);
  // _Exit runs no static destructors or atexit handlers, which could tear down objects that the
  // worker and background threads still use.
  std::_Exit(1);
}

}  // namespace

asio::awaitable<void> serve_loopback(std::shared_ptr<const http::Router> router,
                                     core::Workers& workers) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(
      executor, tcp::endpoint(asio::ip::address_v4::loopback(), tavlo::loopback::kDaemonPort));
  if (!acceptor) {
    core::log::warn("tavlod::server", "local listener :{} failed: {}", tavlo::loopback::kDaemonPort,
                    acceptor.error().message);
    co_return;
  }
  // The loopback's clients are the app and the hook, which prove the access code, never a phone's
  // token: none of them is a stranger to part with early.
  http::ServeOptions options;
  options.unauthenticated_idle = options.idle;
  co_await accept_forever(
      *acceptor, loopback_connection_limits(),
      [router, options](tcp::socket socket, Crowded) {
        return http::serve_http1(std::move(socket), router, options);
      },
      [&workers] { return workers.next(); });
}

// The strings are parameters by value, so they live in the coroutine frame while the blocking pool
// reads them by reference. `workers` is a reference and must outlive this coroutine.
asio::awaitable<void> run_servers(std::shared_ptr<Services> services, uint16_t port,
                                  std::string certificate_der, std::string key_der,
                                  core::Workers& workers) {
  auto executor = co_await asio::this_coro::executor;
  // The descriptor limit is raised first because the phone's connection limits are computed from
  // its result.
  auto phone_limits = phone_connection_limits(raise_descriptor_limit());
  asio::co_spawn(executor, telemetry::run_alerts(services->alert_sources()), asio::detached);
  asio::co_spawn(executor,
                 claude::run_now_poller(services->now, services->app, services->app_watch),
                 asio::detached);
  asio::co_spawn(executor, app_link::run_app_watch(services->app_watch), asio::detached);
  auto routers = build_routers(services);
  // Detached, so loopback clients need not wait for the TLS key to be parsed.
  asio::co_spawn(executor, serve_loopback(routers.local, workers), asio::detached);

  // Parsing the key is blocking work: it runs on the blocking pool, never on a worker thread.
  auto tls =
      co_await core::run_blocking([&] { return http::server_context(certificate_der, key_der); });
  if (!tls) end_start_up("TLS config failed: " + tls.error().message);

  auto router = routers.phone;
  auto acceptor = bind_listener(executor, tcp::endpoint(asio::ip::address_v4::any(), port));
  // Must come before the general check below, which would turn a port that is merely taken into an
  // abnormal end.
  if (!acceptor && acceptor.error().code == EADDRINUSE) {
    end_start_up("port " + std::to_string(port) + " is in use: is another tavlod running?");
  }
  if (!acceptor) core::abnormal_end("server: " + acceptor.error().message);
  core::log::info("tavlod::server", "tavlod {} listening on https://:{}", core::kVersion, port);
  co_await accept_forever(
      *acceptor, phone_limits,
      [tls = *tls, router](tcp::socket socket, Crowded crowded) {
        // Made afresh for each connection, because `crowded` is moved in and belongs to this
        // connection alone.
        http::ServeOptions options;
        options.crowded = std::move(crowded);
        return http::serve_https(std::move(socket), tls, router, std::move(options));
      },
      [&workers] { return workers.next(); });
}

}  // namespace tavlod::server
