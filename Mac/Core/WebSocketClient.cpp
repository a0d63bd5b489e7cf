#include "Mac/Core/WebSocketClient.h"

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <type_traits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "Mac/Core/AppLog.h"
#include "common/encoding.h"

namespace tavlo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Local = asio::local::stream_protocol;
using tcp = asio::ip::tcp;

// What the client and its coroutines share; everything in it is touched on the queue only.
struct WebSocketClient::State : std::enable_shared_from_this<WebSocketClient::State> {
  struct Outgoing {
    bool text;
    std::string bytes;
  };

  State(asio::any_io_executor queue, Options options)
      : queue(queue), options(std::move(options)), wake(queue), linger(queue) {}
  virtual ~State() = default;

  virtual void spawn() = 0;
  // Closes the socket under the WebSocket: every operation on it ends.
  virtual void cut() = 0;

  void note(const std::string& text) const {
    if (!options.logTag.empty()) log(options.logTag + ": " + text);
  }

  void send(bool text, std::string bytes) {
    if (closed || closing) return;
    outgoing.push_back({text, std::move(bytes)});
    wake.cancel();
  }

  void close(uint16_t code) {
    if (closed) return;
    closing = true;
    closeCode = code;
    outgoing.clear();
    wake.cancel();
    end(true);
  }

  // Ends the connection once; a clean end gives a close handshake under way time to finish.
  void end(bool clean) {
    if (closed) return;
    closed = true;
    wake.cancel();
    if (clean) {
      linger.expires_after(options.closeLinger);
      linger.async_wait([self = shared_from_this()](beast::error_code) { self->cut(); });
    } else {
      cut();
    }
    auto report = std::exchange(onClose, [](bool) {});
    report(clean);
  }

  // The owner let go: a connection not closing is cut, and being closed, it reports nothing more.
  // (The callbacks stay: one of them may be running.)
  void abandon() {
    if (closed) return;
    closed = true;
    wake.cancel();
    cut();
  }

  asio::any_io_executor queue;
  Options options;
  std::function<void()> onOpen = [] {};
  std::function<void(Message)> onMessage = [](Message) {};
  std::function<void(bool)> onClose = [](bool) {};
  std::deque<Outgoing> outgoing;
  // Wakes the writer when there is something to send or the connection ends.
  asio::steady_timer wake;
  asio::steady_timer linger;
  uint16_t closeCode = 1000;
  bool open = false;
  bool closing = false;
  bool closed = false;
};

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

using UnixStream = websocket::stream<Local::socket>;
using PlainStream = websocket::stream<beast::tcp_stream>;
using TlsStream = websocket::stream<ssl::stream<beast::tcp_stream>>;

bool ownedByUs(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode) && info.st_uid == ::geteuid();
}

bool peerIsUs(int fd) {
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
}

std::string httpVersion(unsigned version) {
  return std::to_string(version / 10) + "." + std::to_string(version % 10);
}

template <class Stream>
class Connection final : public WebSocketClient::State {
 public:
  // `where` is the socket's path, or the host to resolve.
  template <class... StreamArgs>
  Connection(asio::any_io_executor queue, WebSocketClient::Options options, std::string where,
             uint16_t port, std::unique_ptr<ssl::context> tls, StreamArgs&&... streamArgs)
      : State(queue, std::move(options)),
        where_(std::move(where)),
        port_(port),
        tls_(std::move(tls)),
        ws_(std::forward<StreamArgs>(streamArgs)...) {}

  void spawn() override { asio::co_spawn(queue, run(self()), asio::detached); }

  void cut() override {
    beast::error_code ignored;
    if constexpr (std::is_same_v<Stream, UnixStream>)
      ws_.next_layer().close(ignored);
    else
      beast::get_lowest_layer(ws_).socket().close(ignored);
  }

 private:
  std::shared_ptr<Connection> self() {
    return std::static_pointer_cast<Connection>(shared_from_this());
  }

  static asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    // (A co_await in the condition of an `if` is miscompiled by GCC 12.)
    bool connected = co_await self->connect();
    if (connected) co_await self->upgrade();
  }

  // Connects the transport; false once the connection has ended.
  asio::awaitable<bool> connect() {
    if constexpr (std::is_same_v<Stream, UnixStream>) {
      if (!ownedByUs(where_)) {
        note(where_ + " is not a socket of this user's; not connecting to it");
        end(false);
        co_return false;
      }
      auto [error] = co_await ws_.next_layer().async_connect(Local::endpoint(where_), kAwait);
      if (closed) co_return false;
      if (error) {
        end(false);
        co_return false;
      }
      if (!peerIsUs(ws_.next_layer().native_handle())) {
        note("the process on " + where_ + " runs as another user; not talking to it");
        end(false);
        co_return false;
      }
    } else {
      tcp::resolver resolver(queue);
      auto [resolveError, endpoints] =
          co_await resolver.async_resolve(where_, std::to_string(port_), kAwait);
      if (closed) co_return false;
      if (resolveError) {
        end(false);
        co_return false;
      }
      auto& stream = beast::get_lowest_layer(ws_);
      if (options.connectLimit.count() > 0) stream.expires_after(options.connectLimit);
      auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kAwait);
      if (closed) co_return false;
      if (connectError) {
        end(false);
        co_return false;
      }
      stream.socket().set_option(tcp::no_delay(true));
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        auto& tlsStream = ws_.next_layer();
        if (!SSL_set_tlsext_host_name(tlsStream.native_handle(), where_.c_str())) {
          end(false);
          co_return false;
        }
        tlsStream.set_verify_callback(ssl::host_name_verification(where_));
        auto [tlsError] = co_await tlsStream.async_handshake(ssl::stream_base::client, kAwait);
        if (closed) co_return false;
        if (tlsError) {
          end(false);
          co_return false;
        }
      }
      // A WebSocket keeps its own time limits; the stream's must be off under it.
      stream.expires_never();
    }
    co_return true;
  }

  asio::awaitable<void> upgrade() {
    ws_.read_message_max(options.messageLimit);
    ws_.auto_fragment(false);
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = options.upgradeLimit.count() > 0
                                   ? std::chrono::steady_clock::duration(options.upgradeLimit)
                                   : websocket::stream_base::none();
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    if (!options.subprotocol.empty())
      ws_.set_option(websocket::stream_base::decorator(
          [subprotocol = options.subprotocol](websocket::request_type& request) {
            request.set(http::field::sec_websocket_protocol, subprotocol);
          }));
    websocket::response_type response;
    auto [error] = co_await ws_.async_handshake(response, options.host, options.target, kAwait);
    if (closed) {
      // Closed while upgrading: a close frame still says goodbye.
      if (!error && closing) {
        open = true;
        asio::co_spawn(queue, write(self()), asio::detached);
      }
      co_return;
    }
    if (error) {
      if (response.result_int() != 0)
        note("websocket " + options.target + " refused: HTTP/" + httpVersion(response.version()) +
             " " + std::to_string(response.result_int()) + " " + std::string(response.reason()));
      end(false);
      co_return;
    }
    open = true;
    // From now on a closing handshake, ours, the peer's or one after a protocol error, may take
    // no longer than the linger.
    limits.handshake_timeout = options.closeLinger;
    ws_.set_option(limits);
    // A close frame from the peer ends the connection at once; Beast echoes it with its code. The
    // callback runs only inside a read, while the reader holds this connection.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) end(true);
    });
    asio::co_spawn(queue, write(self()), asio::detached);
    onOpen();
    co_await read();
  }

  asio::awaitable<void> read() {
    beast::flat_buffer incoming;
    for (;;) {
      auto [error, size] = co_await ws_.async_read(incoming, kAwait);
      if (closed) {
        // The close handshake is over: nothing needs the linger any more.
        if (error == websocket::error::closed) linger.cancel();
        co_return;
      }
      if (error) {
        end(error == websocket::error::closed);
        co_return;
      }
      std::string bytes = beast::buffers_to_string(incoming.data());
      incoming.consume(incoming.size());
      if (ws_.got_text())
        onMessage(WebSocketClient::Text{utf8_lossy(bytes)});
      else
        onMessage(WebSocketClient::Binary{std::move(bytes)});
    }
  }

  // The one writer: the queued messages in order, then the close frame when one is asked for.
  static asio::awaitable<void> write(std::shared_ptr<Connection> self) {
    for (;;) {
      if (self->closing) {
        co_await self->ws_.async_close(websocket::close_reason(self->closeCode), kAwait);
        self->linger.cancel();
        co_return;
      }
      if (self->closed) co_return;
      if (self->outgoing.empty()) {
        self->wake.expires_at(asio::steady_timer::time_point::max());
        co_await self->wake.async_wait(kAwait);
        continue;
      }
      // Taken off the queue first: a close may empty the queue while this is being written.
      Outgoing next = std::move(self->outgoing.front());
      self->outgoing.pop_front();
      self->ws_.text(next.text);
      auto [error, size] = co_await self->ws_.async_write(asio::buffer(next.bytes), kAwait);
      // A failed write shows as the end of the read.
      if (error) co_return;
    }
  }

  std::string where_;
  uint16_t port_;
  std::unique_ptr<ssl::context> tls_;  // before the stream, which uses it
  Stream ws_;
};

}  // namespace

std::shared_ptr<WebSocketClient> WebSocketClient::overUnixSocket(asio::any_io_executor queue,
                                                                 std::string socketPath,
                                                                 Options options) {
  auto state = std::make_shared<Connection<UnixStream>>(
      queue, std::move(options), std::move(socketPath), 0, nullptr, Local::socket(queue));
  return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(state)));
}

std::shared_ptr<WebSocketClient> WebSocketClient::overTcp(asio::any_io_executor queue,
                                                          std::string host, uint16_t port, bool tls,
                                                          Options options) {
  std::shared_ptr<State> state;
  if (!tls) {
    state = std::make_shared<Connection<PlainStream>>(queue, std::move(options), std::move(host),
                                                      port, nullptr, queue);
  } else {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    context->set_default_verify_paths();
    context->set_verify_mode(ssl::verify_peer);
    auto& contextRef = *context;
    state = std::make_shared<Connection<TlsStream>>(queue, std::move(options), std::move(host),
                                                    port, std::move(context), queue, contextRef);
  }
  return std::shared_ptr<WebSocketClient>(new WebSocketClient(std::move(state)));
}

WebSocketClient::WebSocketClient(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebSocketClient::~WebSocketClient() {
  asio::dispatch(state_->queue, [state = state_] { state->abandon(); });
}

void WebSocketClient::start() {
  asio::dispatch(state_->queue, [state = state_, onOpen = onOpen, onMessage = onMessage,
                                 onClose = onClose]() mutable {
    state->onOpen = std::move(onOpen);
    state->onMessage = std::move(onMessage);
    state->onClose = std::move(onClose);
    state->spawn();
  });
}

void WebSocketClient::sendText(std::string text) {
  asio::dispatch(state_->queue, [state = state_, text = std::move(text)]() mutable {
    state->send(true, std::move(text));
  });
}

void WebSocketClient::sendData(std::string bytes) {
  asio::dispatch(state_->queue, [state = state_, bytes = std::move(bytes)]() mutable {
    state->send(false, std::move(bytes));
  });
}

void WebSocketClient::close(uint16_t code) {
  asio::dispatch(state_->queue, [state = state_, code] { state->close(code); });
}

bool WebSocketClient::opened() const {
  return state_->open;
}

bool WebSocketClient::closed() const {
  return state_->closed;
}

}  // namespace tavlo
