#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tavlod::core {

// A lock that may be held across waits (a Homebrew check, a refresh of the developer overview),
// for state that the asynchronous runtime's tasks share. Waiters get the lock in arrival order and
// resume on their own executors. Thread-safe: `mutex_` guards only the queue, never a wait.
class AsyncMutex {
 public:
  // Holds the lock until destroyed.
  class Guard {
   public:
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_) owner_->unlock();
    }

   private:
    AsyncMutex* owner_;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();

 private:
  void unlock();

  std::mutex mutex_;
  bool locked_ = false;
  // Each resumes one waiting task on its own executor.
  std::deque<std::function<void()>> waiters_;
};

}  // namespace tavlod::core
