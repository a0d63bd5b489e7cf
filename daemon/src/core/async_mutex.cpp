/*
 * Passes one lock from task to task without blocking a thread for the wait: `lock` parks its
 * caller's handler in the queue, and the guard's destructor calls `unlock`, which resumes the
 * oldest one.
 */
#include "daemon/src/core/async_mutex.h"

#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlod::core {

namespace asio = boost::asio;

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto executor = asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        // std::function needs a copyable target and the handler is move-only, hence the shared
        // pointer. The handler is moved out, so each `resume` may run only once.
        std::function<void()> resume = [executor, held] { asio::post(executor, std::move(*held)); };
        std::unique_lock lock(mutex_);
        if (locked_) {
          waiters_.push_back(std::move(resume));
          return;
        }
        locked_ = true;
        lock.unlock();
        resume();
      },
      asio::use_awaitable);
  co_return Guard(this);
}

void AsyncMutex::unlock() {
  std::unique_lock lock(mutex_);
  if (waiters_.empty()) {
    locked_ = false;
    return;
  }
  // The lock passes straight to the next waiter; `locked_` stays set.
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  lock.unlock();
  next();
}

}  // namespace tavlod::core
