#include "daemon/src/core/runtime.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "daemon/src/core/log.h"

namespace tavlod::core {

void abnormal_end(std::string_view diagnostic) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", int(diagnostic.size()), diagnostic.data());
  std::abort();
}

void start_named_thread(const char* name, std::string_view diagnostic, std::function<void()> body) {
  try {
    std::thread thread([name, body = std::move(body)] {
      if (name) pthread_setname_np(pthread_self(), name);
      body();
    });
    thread.detach();
  } catch (const std::exception& e) {
    abnormal_end(std::string(diagnostic) + ": " + e.what());
  }
}

boost::asio::awaitable<void> hold_place(std::string_view target, std::string_view what) {
  namespace asio = boost::asio;
  log::info(target, "{} is not built yet", what);
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

boost::asio::thread_pool& blocking_pool() {
  // Never destroyed: detached threads may still post jobs while the process ends.
  static auto* pool = new boost::asio::thread_pool();
  return *pool;
}

}  // namespace tavlod::core
