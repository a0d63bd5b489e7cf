#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tavlo {

// The listening socket of one of the app's loopback servers: 127.0.0.1:`port`, close-on-exec
// (programs the app starts must not hold the port, nor a peer's connection), with the accept loop
// and the retry after a failure. Lives on the executor it is made on: call `start` and `stop`
// there; every event is reported there.
//
// The accept loop and the retry are coroutines on that executor, sharing the listener's state with
// this object. Letting the last owner go closes the port (at once on the executor) and nothing
// more is reported.
class LoopbackListener {
 public:
  using tcp = boost::asio::ip::tcp;

  // Where a listener failed: making the socket, binding it to the port (and listening), or in
  // the accept loop.
  enum class Stage { open, bind, accept };

  struct Options {
    uint16_t port = 0;
    // How long after a failure the listener is made again. A socket that cannot be made is never
    // retried; one that cannot be bound is retried when `retryBind` says so; a broken accept loop
    // always is.
    std::chrono::milliseconds retryDelay{3000};
    bool retryBind = true;
    // Where each accepted connection's socket runs. Default: the listener's executor.
    std::function<boost::asio::any_io_executor()> connectionExecutor;
  };

  struct Events {
    // Listening on `port` (the bound one, also when 0 was asked for).
    std::function<void(uint16_t port)> listening;
    // The listener is gone; `retrying` says whether a new one follows after the retry delay.
    std::function<void(const boost::system::error_code& error, Stage stage, bool retrying)> failed;
    // One new connection, already close-on-exec and with TCP_NODELAY.
    std::function<void(tcp::socket socket)> accepted;
  };

  static std::shared_ptr<LoopbackListener> make(boost::asio::any_io_executor executor,
                                                Options options, Events events);

  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  // Opens the listener; does nothing while one is open or a retry is due.
  void start();
  // Closes the listener and cancels a pending retry; `start` may open it again.
  void stop();
  // The bound port while listening; 0 otherwise.
  uint16_t port() const;

  // The listener itself, shared with its coroutines (the implementation's).
  struct State;

 private:
  explicit LoopbackListener(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavlo
