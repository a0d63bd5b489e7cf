#pragma once

// The phone WebSockets that are open, by device, so that revoking a device closes its screen,
// terminal and live channels, and switching its Terminal & Files off closes its terminals. The
// authentication middleware judges only the upgrade request; without this a revoked phone would
// keep a running terminal for as long as it liked.

#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tavlod::devices {

enum class SocketKind { kTerminal, kScreen, kLive };

// Thread-safe: `mutex_` guards the list for short sections; closing happens on each socket's own
// executor.
class DeviceSockets {
 public:
  // Runs `session` until it ends by itself or the device's sockets of `kind` are closed, in which
  // case it is cancelled where it stands and the connection is dropped.
  boost::asio::awaitable<void> run(std::string device_id, SocketKind kind,
                                   boost::asio::awaitable<void> session);

  // Closes every open socket of the device.
  void close_all(std::string_view device_id);
  // Closes the device's open sockets of `kind`.
  void close(std::string_view device_id, SocketKind kind);

  // How many sockets are open (for tests).
  std::size_t open_count() const;

 private:
  struct Entry {
    uint64_t id;
    std::string device_id;
    SocketKind kind;
    std::function<void()> stop;  // thread-safe: posts the stop to the socket's executor
  };

  void close_where(const std::function<bool(const Entry&)>& matches);

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
  uint64_t next_id_ = 0;
};

}  // namespace tavlod::devices
