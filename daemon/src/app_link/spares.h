#pragma once

// Connections to the app opened ahead of the request that will use them. The app's local API
// answers one request per connection, so each request needs a connection of its own, and opening
// it on the request's path puts the connect, and the app's accept, ahead of the request. A worker
// forwarding a phone's request opens the next request's connection while the app answers this
// one, and keeps it ready for a short while.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace tavlod::app_link {

namespace asio = boost::asio;

using AppSocket = asio::ip::tcp::socket;
// Opens `socket` to `endpoint`; what an app client connects with.
using Connector = std::function<asio::awaitable<boost::system::error_code>(
    AppSocket& socket, asio::ip::tcp::endpoint endpoint)>;

// Opens `socket` to the app at `endpoint` with `connect`, or with a plain connect when it is
// empty, and has the socket send small writes at once: how every connection to the app opens.
asio::awaitable<boost::system::error_code> connect_to_app(AppSocket& socket,
                                                          asio::ip::tcp::endpoint endpoint,
                                                          const Connector& connect);

// An io_context's spare connections to the app: at most one per port, either opening or ready.
// A ready spare is watched while it waits, and dropped as soon as the app closes it (the app
// restarted, or its limit on a silent connection passed); a spare nobody takes within its idle
// time is closed by one timer wake. The io_context's end closes them all.
// Lives on its io_context's one thread, as the daemon's workers run theirs: every member is
// called there.
class SpareConnections : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SpareConnections(asio::execution_context& context);
  ~SpareConnections() override;

  // The spares of `executor`'s io_context, or nothing when the executor is not a plain
  // io_context's (a strand or a thread pool), whose threads could meet in the store.
  static SpareConnections* of(const asio::any_io_executor& executor);

  // The ready spare to `port`, which the caller now owns; nothing when none is ready or the app
  // has closed it.
  std::optional<AppSocket> take(uint16_t port);
  // Starts opening a spare to `port` with `connect`, unless one is opening or ready. It is
  // closed once `idle` has passed without a taker, counted from now (the opening included).
  void refill(const asio::any_io_executor& executor, uint16_t port, std::chrono::milliseconds idle,
              const Connector& connect);

 private:
  struct Slot;
  static asio::awaitable<void> open(Slot& slot, std::shared_ptr<AppSocket> socket, uint16_t port,
                                    Connector connect);
  static void watch(Slot& slot);
  void shutdown() override;

  std::map<uint16_t, std::unique_ptr<Slot>> slots_;
};

}  // namespace tavlod::app_link
