#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>

namespace tavlo {

// The app's WebSocket client (RFC 6455), over a unix-domain stream socket (Vaz's control channel
// and each terminal block's data stream) or over TCP, plain or TLS (Home Assistant). It upgrades
// with the target, Host and subprotocol it is given, sends whole text and binary messages in
// order, and reports open, each complete message and the end through three callbacks. It never
// reconnects; its owner decides what to do when it closes.
//
// It runs as coroutines on its executor, which must be a serial queue (a strand): every callback
// runs there, and every member called there acts at once. Called from another thread, a member
// is handed to the queue. One coroutine reads; one writes the queued messages and the close frame,
// so writes never overlap.
//
// Over a unix socket the phone's keystrokes go to whatever listens on it, so before talking it
// checks that the socket file belongs to this user and, once connected, that the peer process runs
// as this user (SO_PEERCRED). Over TLS the server's certificate is verified against the system's
// authorities and the host name.
//
// The connection lives as long as its owner holds this object: once the last owner lets it go,
// the connection is cut (a close already sent is given its linger) and nothing more is reported.
class WebSocketClient {
 public:
  struct Text {
    std::string text;  // ill-formed UTF-8 replaced by U+FFFD
  };
  struct Binary {
    std::string bytes;
  };
  using Message = std::variant<Text, Binary>;

  struct Options {
    // The upgrade's request target and Host header; the subprotocol is offered when not empty.
    std::string target;
    std::string host;
    std::string subprotocol;
    // A frame or a message larger than this is a protocol error that ends the connection.
    std::size_t messageLimit = 16u << 20;
    // How long connecting (with TLS) and then the upgrade may each take; zero: no limit.
    std::chrono::milliseconds connectLimit{0};
    std::chrono::milliseconds upgradeLimit{0};
    // How long a closing handshake (ours, the peer's or one after a protocol error) may take once
    // open, and a close frame we sent to leave, before the connection is cut.
    std::chrono::milliseconds closeLinger{500};
    // Names the client in the log ("vaz: websocket /api/control refused: ..."); empty: it logs
    // nothing.
    std::string logTag;
  };

  // `socketPath` is the unix socket to connect to.
  static std::shared_ptr<WebSocketClient> overUnixSocket(boost::asio::any_io_executor queue,
                                                         std::string socketPath, Options options);
  // `host` is resolved and connected to at `port`; with `tls`, TLS with the host's name (SNI).
  static std::shared_ptr<WebSocketClient> overTcp(boost::asio::any_io_executor queue,
                                                  std::string host, uint16_t port, bool tls,
                                                  Options options);

  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Set before `start`. onOpen runs once, when the upgrade was accepted; onClose once when the
  // connection ends: true after a close handshake (either side's), false for every other end
  // (refused, failed, dropped, a protocol error).
  std::function<void()> onOpen = [] {};
  std::function<void(Message)> onMessage = [](Message) {};
  std::function<void(bool clean)> onClose = [](bool) {};

  void start();
  // Queued after earlier messages, also before the upgrade; dropped once the connection closes.
  void sendText(std::string text);
  void sendData(std::string bytes);
  // Sends a close frame with `code` after the message being written, drops the rest and ends the
  // connection: onClose(true) runs before this returns when called on the queue.
  void close(uint16_t code = 1000);

  // On the queue: whether the upgrade was accepted, and whether the connection has ended.
  bool opened() const;
  bool closed() const;

  // The connection itself, shared with its coroutines (the implementation's).
  struct State;

 private:
  explicit WebSocketClient(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavlo
