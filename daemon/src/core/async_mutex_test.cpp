#include "daemon/src/core/async_mutex.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlod::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Tasks on several threads hold the lock across a wait: none starts while the lock is held
// elsewhere, none ever sees another inside, and all of them get their turn.
TEST(AsyncMutex, KeepsOneHolderAtATimeAcrossWaits) {
  AsyncMutex mutex;
  asio::thread_pool pool(4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> finished{0};
  constexpr int kTasks = 20;

  // The first holder keeps the lock until the test lets it go.
  std::promise<void> locked;
  std::atomic<bool> release{false};
  asio::co_spawn(
      asio::make_strand(pool),
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        locked.set_value();
        while (!release) {
          asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
          co_await pause.async_wait(asio::use_awaitable);
        }
      },
      asio::detached);
  locked.get_future().wait();
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          if (inside.fetch_add(1) != 0) overlapped = true;
          asio::steady_timer pause(co_await asio::this_coro::executor, 1ms);
          co_await pause.async_wait(asio::use_awaitable);
          inside.fetch_sub(1);
          ++finished;
        },
        asio::detached);
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished.load(), 0) << "a task ran while the lock was held";
  release = true;
  pool.join();
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_FALSE(overlapped);
}

}  // namespace
}  // namespace tavlod::core
