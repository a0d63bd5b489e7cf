#pragma once

// For tests of the daemon's coroutines: runs one task to its end on an io_context of its own.
// Whatever the task leaves behind (sockets, timers) belongs to that io_context, which is gone
// when this returns, so a test keeps such things inside the task.

#include <future>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tavlod::testing {

template <class T>
T run_to_end(boost::asio::awaitable<T> task) {
  boost::asio::io_context context;
  auto future = boost::asio::co_spawn(context, std::move(task), boost::asio::use_future);
  context.run();
  return future.get();
}

}  // namespace tavlod::testing
