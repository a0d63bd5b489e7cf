/*
 * Enforces a movable deadline with one timer wait, through state the watchdog shares with the
 * wait's handler. Setting a limit stores it and arms the timer only when no pending wait ends soon
 * enough. The handler checks the limit then in force and waits again, goes idle or runs the
 * callback.
 */
#include "daemon/src/http/watchdog.h"

#include <optional>
#include <utility>

#include <boost/asio/steady_timer.hpp>

namespace tavlod::http {

struct Watchdog::State {
  State(boost::asio::any_io_executor executor, std::function<void()> on_expiry)
      : timer(std::move(executor)), on_expiry(std::move(on_expiry)) {}

  boost::asio::steady_timer timer;
  std::function<void()> on_expiry;
  Clock::time_point deadline = Clock::time_point::max();
  // When the pending wait ends; nothing while none is pending.
  std::optional<Clock::time_point> armed;
  bool expired = false;
};

void Watchdog::arm(const std::shared_ptr<State>& state, Clock::time_point at) {
  state->armed = at;
  state->timer.expires_at(at);
  state->timer.async_wait(
      [weak = std::weak_ptr<State>(state), at](const boost::system::error_code& ec) {
        // Holding the state here keeps it alive even if on_expiry destroys the watchdog.
        auto state = weak.lock();
        // Cancelled, or a wait that had already ended when an earlier one replaced it.
        if (!state || ec || state->armed != at) return;
        state->armed.reset();
        if (state->deadline == Clock::time_point::max()) return;
        if (Clock::now() < state->deadline) {
          arm(state, state->deadline);
          return;
        }
        state->expired = true;
        // Cleared before the callback, so a limit set inside it is kept.
        state->deadline = Clock::time_point::max();
        state->on_expiry();
      });
}

Watchdog::Watchdog(boost::asio::any_io_executor executor, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(std::move(executor), std::move(on_expiry))) {}

Watchdog::~Watchdog() {
  state_->timer.cancel();
}

void Watchdog::expires_at(Clock::time_point deadline) {
  state_->deadline = deadline;
  if (deadline == Clock::time_point::max()) return;
  // Moved from 10 ms to 60 ms, the timer still wakes at 10, then arms for 60.
  if (!state_->armed || deadline < *state_->armed) arm(state_, deadline);
}

void Watchdog::expires_never() {
  state_->deadline = Clock::time_point::max();
}

bool Watchdog::expired() const {
  return state_->expired;
}

}  // namespace tavlod::http
