#include "Mac/HomeAssistant/WebSocketTask.h"

#include <openssl/ssl.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>
#include <optional>

#include "Mac/Core/Runtime.h"

namespace tavlo {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr auto kConnectLimit = std::chrono::seconds(15);

template <class Stream>
class Session final : public WebSocketTask, public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(Strand strand, WebSocketAddress address, Events events, std::unique_ptr<ssl::context> tls,
          Args&&... args)
      : strand_(strand),
        address_(std::move(address)),
        events_(std::move(events)),
        tls_(std::move(tls)),
        socket_(std::forward<Args>(args)...) {}

  void start() { asio::co_spawn(strand_, run(this->shared_from_this()), asio::detached); }

  void send(std::string text) override {
    asio::post(strand_, [self = this->shared_from_this(), text = std::move(text)]() mutable {
      if (self->closed_ || !self->open_) return;
      self->outgoing_.push_back(std::move(text));
      if (self->outgoing_.size() == 1) self->writeNext();
    });
  }

  void close() override {
    closed_ = true;
    asio::post(strand_, [self = this->shared_from_this()] {
      // A close may not overlap a write: with one in flight the connection is simply cut.
      if (!self->open_ || self->closing_ || !self->outgoing_.empty()) {
        beast::get_lowest_layer(self->socket_).close();
        return;
      }
      self->closing_ = true;
      self->socket_.async_close(websocket::close_code::going_away, [self](beast::error_code) {
        beast::get_lowest_layer(self->socket_).close();
      });
    });
  }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Session> self) {
    auto failure = co_await self->connect();
    if (failure.empty()) failure = co_await self->receive();
    self->open_ = false;
    self->deliver([self, failure] {
      if (self->events_.failed) self->events_.failed(failure);
    });
  }

  asio::awaitable<std::string> connect() {
    auto& tcpStream = beast::get_lowest_layer(socket_);
    tcp::resolver resolver(strand_);
    auto [resolveError, endpoints] = co_await resolver.async_resolve(
        address_.host, std::to_string(address_.port), asio::as_tuple(asio::use_awaitable));
    if (resolveError) co_return "couldn't find " + address_.host;
    tcpStream.expires_after(kConnectLimit);
    auto [connectError, endpoint] =
        co_await tcpStream.async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
    if (connectError) co_return "couldn't connect: " + connectError.message();
    tcpStream.socket().set_option(tcp::no_delay(true));
    if constexpr (std::is_same_v<Stream, websocket::stream<ssl::stream<beast::tcp_stream>>>) {
      auto& tlsStream = socket_.next_layer();
      if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), address_.host.c_str())) {
        co_return std::string("couldn't set the server name");
      }
      tlsStream.set_verify_callback(ssl::host_name_verification(address_.host));
      auto [tlsError] = co_await tlsStream.async_handshake(ssl::stream_base::client,
                                                           asio::as_tuple(asio::use_awaitable));
      if (tlsError) co_return "TLS handshake failed: " + tlsError.message();
    }
    tcpStream.expires_never();
    socket_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string host = address_.host + ":" + std::to_string(address_.port);
    auto [handshakeError] = co_await socket_.async_handshake(host, address_.target,
                                                             asio::as_tuple(asio::use_awaitable));
    if (handshakeError) co_return "WebSocket handshake failed: " + handshakeError.message();
    open_ = true;
    if (closed_) {
      // Closed while connecting: say goodbye now.
      closing_ = true;
      co_await socket_.async_close(websocket::close_code::going_away,
                                   asio::as_tuple(asio::use_awaitable));
      co_return std::string("closed");
    }
    co_return std::string();
  }

  asio::awaitable<std::string> receive() {
    auto self = this->shared_from_this();
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] = co_await socket_.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (error) {
        if (error == websocket::error::closed) co_return std::string("closed by the server");
        co_return error.message();
      }
      if (socket_.got_text()) {
        deliver([self, text = beast::buffers_to_string(buffer.data())]() mutable {
          if (self->events_.text) self->events_.text(std::move(text));
        });
      } else {
        deliver([self] {
          if (self->events_.binary) self->events_.binary();
        });
      }
    }
  }

  void writeNext() {
    socket_.text(true);
    socket_.async_write(asio::buffer(outgoing_.front()),
                        asio::bind_executor(strand_, [self = this->shared_from_this()](
                                                         beast::error_code error, size_t) {
                          self->outgoing_.pop_front();
                          if (error) {
                            self->outgoing_.clear();
                            return;
                          }
                          if (!self->outgoing_.empty()) self->writeNext();
                        }));
  }

  // Hands `event` to the GUI thread unless this side has closed the connection by then.
  void deliver(std::function<void()> event) {
    Runtime::onMain([self = this->shared_from_this(), event = std::move(event)] {
      if (!self->closed_) event();
    });
  }

  Strand strand_;
  WebSocketAddress address_;
  Events events_;
  std::unique_ptr<ssl::context> tls_;
  Stream socket_;
  std::deque<std::string> outgoing_;  // on the strand
  bool open_ = false;                 // on the strand
  bool closing_ = false;              // on the strand
  std::atomic<bool> closed_ = false;
};

using PlainSession = Session<websocket::stream<beast::tcp_stream>>;
using TlsSession = Session<websocket::stream<ssl::stream<beast::tcp_stream>>>;

}  // namespace

std::shared_ptr<WebSocketTask> WebSocketTask::open(const WebSocketAddress& address, Events events) {
  auto strand = asio::make_strand(Runtime::shared().io());
  if (!address.secure) {
    auto session =
        std::make_shared<PlainSession>(strand, address, std::move(events), nullptr, strand);
    session->start();
    return session;
  }
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  auto& context = *tls;
  auto session = std::make_shared<TlsSession>(strand, address, std::move(events), std::move(tls),
                                              strand, context);
  session->start();
  return session;
}

}  // namespace tavlo
