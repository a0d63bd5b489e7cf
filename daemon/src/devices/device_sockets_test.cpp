/*
 * Opens four endless sessions on an io_context run by a second thread, then closes them by kind
 * and by device. The test polls for each result, because a close only posts its work and returns
 * before the sessions have ended.
 */
#include "daemon/src/devices/device_sockets.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/wait.h"

namespace tavlod::devices {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::eventually;
namespace asio = boost::asio;

// A session that would run for ever unless it is cancelled.
asio::awaitable<void> forever(std::atomic<int>& ended) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           asio::steady_timer::time_point::max());
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // Cancelling the session completes the wait with an error, so the count rises only if the timer
  // expired.
  if (!ec) ++ended;
}

TEST(DeviceSockets, ClosesTheDevicesSocketsByKind) {
  DeviceSockets sockets;
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  std::atomic<int> ended{0};
  std::atomic<int> finished{0};
  auto open = [&](std::string device, SocketKind kind) {
    asio::co_spawn(io, sockets.run(device, kind, forever(ended)),
                   [&](std::exception_ptr) { ++finished; });
  };
  open("a", SocketKind::kTerminal);
  open("a", SocketKind::kScreen);
  open("a", SocketKind::kLive);
  open("b", SocketKind::kTerminal);
  std::thread thread([&] { io.run(); });
  ASSERT_TRUE(eventually([&] { return sockets.open_count() == 4; }));

  sockets.close("a", SocketKind::kTerminal);
  // The completion handler runs after `run` has removed its entry, so once `finished` rises the
  // open count can be compared without polling.
  ASSERT_TRUE(eventually([&] { return finished == 1; }));
  EXPECT_EQ(sockets.open_count(), 3u);

  sockets.close_all("a");
  // The terminal of "a" is already gone, so its screen and live sockets take `finished` from 1 to
  // 3 while "b" stays open.
  ASSERT_TRUE(eventually([&] { return finished == 3; }));
  EXPECT_EQ(sockets.open_count(), 1u);
  // Cancelled sessions stop where they stand; none ran to its own end.
  EXPECT_EQ(ended, 0);

  sockets.close_all("b");
  ASSERT_TRUE(eventually([&] { return finished == 4; }));
  // The guard keeps `io.run` from returning; without this reset the join would wait for ever.
  guard.reset();
  thread.join();
}

}  // namespace
}  // namespace tavlod::devices
