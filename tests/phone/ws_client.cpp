/*
 * Runs a WebSocket client whose socket belongs to one background thread. `connect` does the TCP,
 * TLS and upgrade steps synchronously, then starts that thread, where each finished read queues
 * its message and begins the next. Callers on other threads send through `on_thread`, which posts
 * the operation and waits for its result, and receive by waiting on the queue. The queue and the
 * record of how the connection ended share one mutex and one condition variable.
 */
#include "tests/phone/ws_client.h"

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tavlo::phone {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

}  // namespace

struct WsClient::Impl {
  using TlsSocket = websocket::stream<ssl::stream<tcp::socket>>;
  using PlainSocket = websocket::stream<tcp::socket>;

  // Every operation on the socket runs on `thread`, which runs `io`: Beast allows one read and
  // one write at a time, never from two threads.
  asio::io_context io;
  // Keeps `io.run()` from returning when no operation is pending. The read handler drops it once
  // the connection has ended, which lets the thread finish.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<ssl::context> tls_context;
  // `connect` fills one of these two before `start`, and `with_socket` picks whichever is set.
  // Both are declared after `io` and so are destroyed before it, as they must be.
  std::unique_ptr<TlsSocket> tls;
  std::unique_ptr<PlainSocket> plain;
  beast::flat_buffer buffer;
  std::thread thread;

  // Guards `messages` and `ending`, which the reader thread writes and the callers read.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Message> messages;
  std::optional<Ending> ending;

  template <class Fn>
  auto with_socket(Fn fn) {
    if (tls) return fn(*tls);
    return fn(*plain);
  }

  void start() {
    work.emplace(io.get_executor());
    // Queued before the thread exists, so this call can touch the socket without breaking the
    // one-thread rule.
    read_next();
    thread = std::thread([this] { io.run(); });
  }

  // One link of the read chain: the handler starts the next read after a message and stops at the
  // first error, so `ending` is set once. Asio doesn't run a handler inside the call that starts
  // the operation, so calling this with `mutex` held can't lock it twice.
  void read_next() {
    with_socket([this](auto& socket) {
      socket.async_read(buffer, [this, &socket](beast::error_code ec, std::size_t) {
        std::lock_guard lock(mutex);
        if (ec) {
          Ending end;
          // `closed` means the closing handshake took place; a dropped connection gives another
          // error. A close message without a status code leaves `close_code` empty.
          end.close_received = ec == websocket::error::closed;
          if (end.close_received && socket.reason().code != websocket::close_code::none) {
            end.close_code = uint16_t(socket.reason().code);
          }
          end.error = ec.message();
          ending = std::move(end);
          work.reset();
          changed.notify_all();
          return;
        }
        messages.push_back(Message{socket.got_binary(), beast::buffers_to_string(buffer.data())});
        // `async_read` appends to the buffer, so without this the next message would begin with
        // this one's bytes.
        buffer.consume(buffer.size());
        changed.notify_all();
        read_next();
      });
    });
  }

  // Runs `op(socket, done)` on the client's thread and waits for `done(error)`.
  template <class Op>
  Result<void> on_thread(Op op) {
    // `op` must call `done` exactly once, since a promise takes only one value. Don't call this
    // from the client's own thread: it would wait for work that only that thread can do.
    std::promise<beast::error_code> done;
    auto result = done.get_future();
    asio::post(io, [&] {
      with_socket(
          [&](auto& socket) { op(socket, [&](beast::error_code ec) { done.set_value(ec); }); });
    });
    if (result.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      return Error{"timed out"};
    }
    auto ec = result.get();
    if (ec) return Error{ec.message()};
    return {};
  }

  Result<void> write(bool binary, std::string_view data) {
    return on_thread([&](auto& socket, auto done) {
      // The type is a setting of the stream, not of one write, so it is set on the same thread
      // right before the write that uses it.
      socket.binary(binary);
      socket.async_write(asio::buffer(data),
                         [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
  // Closes the TCP socket without a close message. The pending read then fails, its handler
  // records the ending and releases `work`, and the join below can return.
  asio::post(impl_->io, [impl = impl_.get()] {
    impl->with_socket([](auto& socket) {
      beast::error_code ignored;
      beast::get_lowest_layer(socket).close(ignored);
    });
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::unique_ptr<WsClient>> WsClient::connect(uint16_t port, std::string_view target,
                                                    Options options) {
  auto impl = std::make_unique<Impl>();
  tcp::socket socket(impl->io);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) return Error{"connect: " + ec.message()};
  // Must run before the upgrade, as the decorator edits that request. It refers to `options`, so
  // the handshake has to happen before `connect` returns. `set` replaces a header of the same
  // name: of two equal names the later one wins.
  auto decorate = [&](auto& ws) {
    ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& request) {
      for (const auto& [name, value] : options.headers) request.set(name, value);
    }));
    ws.read_message_max(64 * 1024 * 1024);
  };
  websocket::response_type response;
  if (options.tls) {
    impl->tls_context.emplace(ssl::context::tls_client);
    SSL_CTX_set_verify(impl->tls_context->native_handle(), SSL_VERIFY_NONE, nullptr);
    impl->tls = std::make_unique<Impl::TlsSocket>(std::move(socket), *impl->tls_context);
    impl->tls->next_layer().handshake(ssl::stream_base::client, ec);
    if (ec) return Error{"tls: " + ec.message()};
    // OpenSSL's own verification is off above, so this comparison is what ties the connection to a
    // key. It comes before the upgrade, so the phone's headers aren't sent to a peer with another
    // one.
    if (options.pin && peer_pin(impl->tls->next_layer().native_handle()) != *options.pin) {
      return Error{"tls: the certificate does not have the pinned key"};
    }
    decorate(*impl->tls);
    impl->tls->handshake(response, "127.0.0.1", std::string(target), ec);
  } else {
    impl->plain = std::make_unique<Impl::PlainSocket>(std::move(socket));
    decorate(*impl->plain);
    impl->plain->handshake(response, "127.0.0.1", std::string(target), ec);
  }
  if (ec) return Error{"upgrade refused: " + ec.message(), int(response.result_int())};
  // Started only after every step has succeeded, so the error returns above destroy `impl` with no
  // thread running.
  impl->start();
  return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

Result<void> WsClient::send_binary(std::string_view data) {
  return impl_->write(true, data);
}
Result<void> WsClient::send_text(std::string_view data) {
  return impl_->write(false, data);
}

// Returns when the ping has been written; it doesn't wait for the pong.
Result<void> WsClient::send_ping() {
  return impl_->on_thread([](auto& socket, auto done) {
    socket.async_ping({}, [done](beast::error_code ec) { done(ec); });
  });
}

Result<void> WsClient::send_raw(std::string_view bytes) {
  return impl_->on_thread([bytes](auto& socket, auto done) {
    // `next_layer` lies just below the WebSocket framing: the TLS stream, which still encrypts the
    // bytes, or the plain TCP socket.
    asio::async_write(socket.next_layer(), asio::buffer(bytes),
                      [done](beast::error_code ec, std::size_t) { done(ec); });
  });
}

std::string WsClient::client_frame(uint8_t opcode, bool fin, std::string_view payload) {
  std::string frame;
  frame.push_back(char((fin ? 0x80 : 0x00) | (opcode & 0x0f)));
  // The high bit of the second byte marks a masked frame; the other seven hold the length or a
  // marker. Five bytes give 0x85. 300 bytes give 0xfe, then 0x01 0x2c. Above 65535 the marker is
  // 127 and eight big-endian bytes follow.
  if (payload.size() < 126) {
    frame.push_back(char(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    frame.push_back(char(0x80 | 126));
    frame.push_back(char(payload.size() >> 8));
    frame.push_back(char(payload.size() & 0xff));
  } else {
    frame.push_back(char(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8)
      frame.push_back(char(uint64_t(payload.size()) >> shift));
  }
  // A fixed key makes the same arguments give the same bytes. Payload byte i is XORed with key
  // byte i % 4, so a leading 'a' (0x61) is sent as 0x56.
  static constexpr char kMask[4] = {0x37, 0x5a, 0x0c, 0x61};
  frame.append(kMask, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) frame.push_back(char(payload[i] ^ kMask[i % 4]));
  return frame;
}

void WsClient::close() {
  // The daemon's answering close ends the reader.
  // A failed close shows in how the connection ended.
  (void)impl_->on_thread([](auto& socket, auto done) {
    socket.async_close(websocket::close_code::normal, [done](beast::error_code ec) { done(ec); });
  });
  // This also drops the messages still queued once the connection has ended, so take those that
  // matter with `next` before closing.
  wait_ended(std::chrono::seconds(10));
}

std::optional<WsClient::Message> WsClient::next(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  // The ending also wakes the wait, so a caller isn't held for the full time on a dead connection.
  // Messages that arrived before it are still handed out first.
  impl_->changed.wait_for(lock, wait,
                          [&] { return !impl_->messages.empty() || impl_->ending.has_value(); });
  if (impl_->messages.empty()) return std::nullopt;
  Message message = std::move(impl_->messages.front());
  impl_->messages.pop_front();
  return message;
}

std::optional<WsClient::Ending> WsClient::wait_ended(std::chrono::milliseconds wait) {
  std::unique_lock lock(impl_->mutex);
  // Goes by the ending alone and doesn't wait for the queue to be emptied. On a timeout the queue
  // is left as it is; after an ending, later calls return the same ending again.
  if (!impl_->changed.wait_for(lock, wait, [&] { return impl_->ending.has_value(); })) {
    return std::nullopt;
  }
  impl_->messages.clear();
  return impl_->ending;
}

bool WsClient::ended() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ending.has_value() && impl_->messages.empty();
}

void WsClient::set_read_limit(std::size_t bytes) {
  (void)impl_->on_thread([bytes](auto& socket, auto done) {
    socket.read_message_max(bytes);
    done({});
  });
}

}  // namespace tavlo::phone
