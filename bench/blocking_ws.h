#pragma once

// A phone's WebSocket to the daemon over TLS, driven on the calling thread: each send and read
// blocks until it is done. The test phone's client reads on a thread of its own and hands each
// message over to the caller, and sends through that thread too, which puts four thread
// switches into every round trip; a latency benchmark would count them against the daemon.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/ssl.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/result.h"

namespace tavlo::bench {

class BlockingWebSocket {
 public:
  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Connects to the daemon on loopback `port` and upgrades `target` with `headers` added.
  static Result<std::unique_ptr<BlockingWebSocket>> connect(uint16_t port, std::string_view target,
                                                            const Headers& headers) {
    namespace asio = boost::asio;
    namespace websocket = boost::beast::websocket;
    auto socket = std::unique_ptr<BlockingWebSocket>(new BlockingWebSocket());
    boost::beast::error_code ec;
    auto& tcp = socket->ws_.next_layer().next_layer();
    tcp.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (ec) return Error{"connect: " + ec.message()};
    tcp.set_option(asio::ip::tcp::no_delay(true));
    socket->ws_.next_layer().handshake(asio::ssl::stream_base::client, ec);
    if (ec) return Error{"tls: " + ec.message()};
    socket->ws_.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      for (const auto& [name, value] : headers) request.set(name, value);
    }));
    socket->ws_.binary(true);
    socket->ws_.handshake("127.0.0.1", std::string(target), ec);
    if (ec) return Error{"upgrade refused: " + ec.message()};
    return socket;
  }

  bool send(std::string_view bytes) {
    boost::beast::error_code ec;
    ws_.write(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    return !ec;
  }

  // The next binary message; nothing once the connection has failed or closed.
  std::optional<std::string> read() {
    for (;;) {
      boost::beast::flat_buffer buffer;
      boost::beast::error_code ec;
      ws_.read(buffer, ec);
      if (ec) return std::nullopt;
      if (ws_.got_binary()) return boost::beast::buffers_to_string(buffer.data());
    }
  }

 private:
  BlockingWebSocket() : tls_(boost::asio::ssl::context::tls_client), ws_(io_, tls_) {
    // The daemon's certificate is its own; what is measured here is the path, not the pin.
    SSL_CTX_set_verify(tls_.native_handle(), SSL_VERIFY_NONE, nullptr);
  }

  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>> ws_;
};

}  // namespace tavlo::bench
