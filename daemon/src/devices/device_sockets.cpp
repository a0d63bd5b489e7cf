/*
 * Lets other threads end a running session by racing it against a timer that never expires by
 * itself. `run` registers a stop function, awaits the session or the timer, and removes its entry
 * afterwards. The closing methods collect the matching stop functions under the mutex and call
 * them after releasing it; each one posts to the session's own executor, where the timer is moved
 * into the past and so wins the race.
 */
#include "daemon/src/devices/device_sockets.h"

#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tavlod::devices {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<void> wait_for_stop(std::shared_ptr<asio::steady_timer> stop) {
  // Moving the expiry cancels a pending wait. The error arrives as a value instead of an
  // exception, so this coroutine still ends normally and counts as the winner in `run`.
  co_await stop->async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

asio::awaitable<void> DeviceSockets::run(std::string device_id, SocketKind kind,
                                         asio::awaitable<void> session) {
  auto executor = co_await asio::this_coro::executor;
  auto stop = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  uint64_t id = 0;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Held weakly so that a stop that arrives after the session has ended finds no timer and does
    // nothing.
    std::weak_ptr<asio::steady_timer> weak = stop;
    entries_.push_back(Entry{id, std::move(device_id), kind, [executor, weak] {
                               asio::post(executor, [weak] {
                                 // An expired timer also ends a wait that starts later.
                                 if (auto timer = weak.lock())
                                   timer->expires_at(asio::steady_timer::time_point::min());
                               });
                             }});
  }
  auto stopped = wait_for_stop(stop);
  co_await (std::move(session) || std::move(stopped));
  std::lock_guard lock(mutex_);
  // Matched by id because one device may have several sockets of the same kind open.
  entries_.remove_if([id](const Entry& entry) { return entry.id == id; });
}

void DeviceSockets::close_all(std::string_view device_id) {
  close_where([device_id](const Entry& entry) { return entry.device_id == device_id; });
}

void DeviceSockets::close(std::string_view device_id, SocketKind kind) {
  close_where([device_id, kind](const Entry& entry) {
    return entry.device_id == device_id && entry.kind == kind;
  });
}

std::size_t DeviceSockets::open_count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void DeviceSockets::close_where(const std::function<bool(const Entry&)>& matches) {
  std::vector<std::function<void()>> stops;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (matches(entry)) stops.push_back(entry.stop);
    }
  }
  // These are copies, so they stay callable when a session removes its entry in the meantime.
  for (const auto& stop : stops) stop();
}

}  // namespace tavlod::devices
