#pragma once

// A time limit on a connection that costs one timer per connection rather than one per
// operation. Beast's tcp_stream arms its timer before every read and write and cancels it after,
// and each arming that becomes the worker's earliest timer is a system call: a forwarded request
// made six. Here setting the limit only stores it; the timer stays armed for the earliest time it
// was set to, and when it fires before the limit now in force it sleeps on until then. Only a
// limit earlier than the armed time arms the timer again.

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace tavlod::http {

// Runs `on_expiry` once when the limit in force passes (its owner closes the socket, so what is
// pending fails, and so does anything started later).
// Lives on its executor's thread: every member is called there. `on_expiry` never runs after the
// watchdog is destroyed.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  Watchdog(boost::asio::any_io_executor executor, std::function<void()> on_expiry);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  void expires_after(Clock::duration limit) { expires_at(Clock::now() + limit); }
  void expires_at(Clock::time_point deadline);
  // No limit until the next one is set.
  void expires_never();
  // Whether a limit has passed (and `on_expiry` has run).
  bool expired() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state, Clock::time_point at);

  std::shared_ptr<State> state_;
};

}  // namespace tavlod::http
