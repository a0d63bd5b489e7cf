#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

namespace tavlo {

// A WebSocket client (RFC 6455) over a unix-domain stream socket: Vaz's control channel and each
// terminal block's data stream. It upgrades with the path and subprotocol it is given, sends whole
// text and binary messages in order, and reports open, each complete message and the end through
// three callbacks, on its executor (a serial queue) only. It never reconnects and never gives up
// waiting on its own; its owner decides what to do when it closes.
//
// The phone's keystrokes go to whatever listens on the socket, so before talking it checks that
// the socket file belongs to this user and, once connected, that the peer process runs as this
// user (SO_PEERCRED).
//
// Every member is called on the executor. The pending operations hold the socket only weakly
// through their owner: once the owner lets it go, late completions find nothing to tell.
class UnixWebSocket : public std::enable_shared_from_this<UnixWebSocket> {
 public:
  struct Text {
    std::string text;  // ill-formed UTF-8 replaced by U+FFFD
  };
  struct Binary {
    std::string bytes;
  };
  using Message = std::variant<Text, Binary>;

  // A frame or a message larger than this is a protocol error that ends the socket.
  static constexpr std::size_t kMessageLimit = 64u << 20;
  // How long a close frame we sent may take to leave before the socket is cut.
  static constexpr auto kCloseLinger = std::chrono::milliseconds(500);

  // `socketPath` is the unix socket to connect to; `path` the upgrade's request path.
  static std::shared_ptr<UnixWebSocket> make(boost::asio::any_io_executor executor,
                                             std::string socketPath, std::string path,
                                             std::string subprotocol);
  virtual ~UnixWebSocket() = default;

  // Called once, when the upgrade was accepted.
  std::function<void()> onOpen = [] {};
  std::function<void(Message)> onMessage = [](Message) {};
  // Called once when the socket ends: true after a close handshake (either side's), false for
  // every other end (refused, failed, dropped, a protocol error).
  std::function<void(bool clean)> onClose = [](bool) {};

  virtual void start() = 0;
  // Queued after earlier messages; dropped once the socket has closed.
  virtual void sendText(std::string text) = 0;
  virtual void sendData(std::string bytes) = 0;
  // Sends a close frame with 1000 and ends the socket: onClose(true) runs before this returns.
  virtual void close() = 0;
  virtual bool closed() const = 0;
};

}  // namespace tavlo
