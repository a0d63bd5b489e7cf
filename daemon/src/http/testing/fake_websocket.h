/*
 * Links two threads with one queue in each direction. The phone's messages pass through a channel
 * that the session awaits in read(); what the session writes goes into a deque under a mutex,
 * where the test blocks on a condition variable with a time limit. Closes, the close status and
 * the size limit are recorded under the same mutex for the test to query.
 */
#pragma once

// A WebSocket for in-process tests of the daemon's sessions: the test plays the phone from its
// own thread while the session runs on an io_context thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::testing {

namespace asio = boost::asio;

class FakeWebSocket final : public http::WebSocket {
 public:
  // Up to 64 messages can wait in the channel before the session reads them, so the test can queue
  // several in advance.
  explicit FakeWebSocket(asio::any_io_executor executor) : incoming_(executor, 64) {}

  void set_max_message_size(std::size_t bytes) override {
    std::lock_guard lock(mutex_);
    max_message_ = bytes;
  }

  asio::awaitable<tavlo::Result<Message>> read() override {
    auto [ec, message] = co_await incoming_.async_receive(asio::as_tuple(asio::use_awaitable));
    // phone_ends() closes the channel; the receive then reports an error code, which the session
    // sees as a failed read.
    if (ec) co_return tavlo::Error{"the phone's stream ended"};
    co_return message;
  }

  asio::awaitable<tavlo::Result<void>> write(Kind kind, std::string_view data) override {
    // Nothing is awaited while the lock is held, so the coroutine cannot suspend with the mutex
    // locked.
    std::lock_guard lock(mutex_);
    // A failed write is not recorded, so next_sent() never returns it.
    if (fail_writes_) co_return tavlo::Error{"broken pipe"};
    sent_.push_back(Message{kind, std::string(data)});
    changed_.notify_all();
    co_return tavlo::Result<void>();
  }

  asio::awaitable<void> close(CloseCode code) override {
    std::lock_guard lock(mutex_);
    // Counted rather than flagged, so a test can tell one close from two.
    ++closes_;
    close_code_ = code;
    changed_.notify_all();
    co_return;
  }

  // The phone's side, from any thread.
  void phone_sends(Kind kind, std::string data) {
    incoming_.try_send(boost::system::error_code{}, Message{kind, std::move(data)});
  }
  void phone_ends() { incoming_.close(); }
  void fail_writes() {
    std::lock_guard lock(mutex_);
    fail_writes_ = true;
  }

  // The next message the session wrote, waiting at most `wait`.
  std::optional<Message> next_sent(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a message written before this call is returned
    // at once.
    if (!changed_.wait_for(lock, wait, [&] { return !sent_.empty(); })) return std::nullopt;
    Message message = std::move(sent_.front());
    sent_.pop_front();
    return message;
  }
  bool wait_closed(std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, wait, [&] { return closes_ > 0; });
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }
  // The status of the last close message the session sent.
  CloseCode close_code() {
    std::lock_guard lock(mutex_);
    return close_code_;
  }
  std::size_t max_message() {
    std::lock_guard lock(mutex_);
    return max_message_;
  }

 private:
  // The concurrent kind of channel, because the test's thread sends while the io_context thread
  // receives.
  asio::experimental::concurrent_channel<void(boost::system::error_code, Message)> incoming_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Message> sent_;
  bool fail_writes_ = false;
  int closes_ = 0;
  CloseCode close_code_ = CloseCode::kNone;
  std::size_t max_message_ = 0;
};

}  // namespace tavlod::testing
