#include "daemon/src/http/http2.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "daemon/src/core/log.h"
#include "daemon/src/http/http.h"

namespace tavlod::http {

namespace {

namespace beast = boost::beast;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// The settings we announce. Streams beyond the limit are refused by nghttp2 itself.
constexpr uint32_t kMaxConcurrentStreams = 100;
constexpr uint32_t kMaxHeaderListBytes = 64 * 1024;
// Flow-control windows for request bodies. A body is acknowledged only as its handler reads it,
// so a client can never have more than these in flight, however slowly the handler reads.
constexpr int32_t kStreamWindow = 1024 * 1024;
constexpr int32_t kConnectionWindow = 8 * 1024 * 1024;
// A client that resets its streams at once frees them at once while their handlers may still
// run; past this many running handlers new streams are refused, so resets cannot pile up work.
constexpr std::size_t kMaxRunningHandlers = 2 * kMaxConcurrentStreams;
// Body bytes that arrive after the handler has returned are dropped; past this much after the
// response has ended, the client is told to stop sending. Clients that still send a little more
// then see a clean end of their stream.
constexpr uint64_t kDrainLimit = 4 * 1024 * 1024;

constexpr std::size_t kReadBytes = 64 * 1024;
// Frames are gathered into writes of about this size. A DATA frame carries no more than this
// either, however large the frames the client takes.
constexpr std::size_t kWriteBatch = 256 * 1024;
// A response body is read from its source only while less than this waits to be sent, so a
// client that opens no window holds the source back instead of filling memory.
constexpr std::size_t kOutboundHighWater = 256 * 1024;

// A write, or a wait for more of a request body, must make progress within this time. There is
// no overall limit, so a long transfer is never cut off while it moves.
constexpr auto kTransferLimit = 60s;
constexpr auto kShutdownLimit = 5s;
// How often the connection's time limits are looked at, at most; shorter limits are looked at
// more often.
constexpr auto kWatchInterval = 5s;

// Wakes one coroutine of the connection. Everything of a connection runs on its strand, so a
// waiter checks its condition and then waits without a race; a wake-up without a waiter is
// dropped, and the waiter finds the changed state when it next looks.
class Event {
 public:
  explicit Event(const asio::any_io_executor& executor)
      : timer_(executor, asio::steady_timer::time_point::max()) {}

  void notify() { timer_.cancel(); }

  asio::awaitable<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kAwait);
  }

  // False when `limit` passed without a wake-up.
  asio::awaitable<bool> wait_for(std::chrono::steady_clock::duration limit) {
    timer_.expires_after(limit);
    auto [ec] = co_await timer_.async_wait(kAwait);
    co_return ec == asio::error::operation_aborted;
  }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  Stream(int32_t id, const asio::any_io_executor& executor) : id(id), event(executor) {}

  const int32_t id;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;

  // Request body bytes received and not yet read by the handler; they stay unacknowledged to
  // the client's flow control until they are read.
  std::string inbound;
  bool remote_ended = false;
  // The handler has returned: body bytes still arriving are acknowledged and dropped.
  bool handler_done = false;
  uint64_t dropped = 0;
  // The response's last frame has gone out.
  bool response_ended = false;
  bool stop_sent = false;
  // nghttp2 has closed the stream (both sides ended, or a reset).
  bool closed = false;

  // Response body bytes waiting for nghttp2 to send them, from `outbound_sent` on. DATA frames are
  // gathered straight from here into the connection's next write.
  std::string outbound;
  std::size_t outbound_sent = 0;
  bool outbound_ended = false;
  // nghttp2 was told there is nothing to send yet and waits for a resume.
  bool deferred = false;
  // When response bytes last went out, or began to wait when none were waiting.
  SteadyClock::time_point last_progress = SteadyClock::now();

  // Wakes the stream's handler task: body bytes arrived, room to send, or the stream closed.
  Event event;
};

// Fields that belong to an HTTP/1.1 connection and are not allowed in HTTP/2.
bool is_connection_field(std::string_view name) {
  for (std::string_view field :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (name == field) return true;
  }
  return false;
}

template <class Socket>
class Connection;

// A request body as its handler reads it, straight from the stream's received DATA frames.
template <class Socket>
class Http2Body final : public BodyStream {
 public:
  Http2Body(std::shared_ptr<Connection<Socket>> connection, std::shared_ptr<Stream> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override;

 private:
  std::shared_ptr<Connection<Socket>> connection_;
  std::shared_ptr<Stream> stream_;
};

// One HTTP/2 connection: an nghttp2 server session fed by a reader task and drained by a writer
// task, with one task per request stream that runs the router and then feeds the response body.
// Every task of the connection runs on the connection's strand, so the session is never used by
// two threads at once. Handler tasks keep the connection object alive until they end, but stop
// touching the session once the connection is closed. `Socket` is the TLS stream phones use, or
// a plain TCP stream (HTTP/2 with prior knowledge) where raw bytes are fed to the session.
template <class Socket>
class Connection : public std::enable_shared_from_this<Connection<Socket>> {
 public:
  Connection(Socket stream, std::shared_ptr<const Router> router, ServeOptions options)
      : stream_(std::move(stream)),
        router_(std::move(router)),
        options_(options),
        output_ready_(stream_.get_executor()) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  bool start();
  asio::awaitable<void> run();
  asio::awaitable<tavlo::Result<std::string>> read_body(Stream& stream);

 private:
  asio::awaitable<void> read_loop();
  asio::awaitable<void> write_loop();
  // Appends the session's frames to `batch_` until it holds `limit` bytes or the session has
  // nothing more to send. False on a session error.
  bool gather(std::size_t limit);
  asio::awaitable<void> watch();
  asio::awaitable<void> serve_stream(std::shared_ptr<Stream> stream);
  asio::awaitable<void> send_response(Stream& stream, Response& response, bool head_only);
  // Tells the client to open no more streams here; those it has opened are still served, and the
  // connection ends with the last of them.
  void part_ways();
  void reset(Stream& stream, uint32_t error_code);
  // Resets the streams whose waiting response bytes have not moved for `stalled_stream`.
  void reset_stalled_streams(SteadyClock::time_point now);
  // Once the response has ended and more than kDrainLimit of an unread body has been dropped,
  // asks the client to stop sending it.
  void stop_unread_body(Stream& stream);
  std::shared_ptr<Stream> find(int32_t id) const;

  // nghttp2 callbacks; `user_data` is the connection.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t name_length, const uint8_t* value, size_t value_length, uint8_t,
                       void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data,
                                size_t length, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code,
                             void* user_data);
  static ssize_t read_outbound(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                               nghttp2_data_source* source, void*);
  static int send_outbound(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                           size_t length, nghttp2_data_source* source, void* user_data);
  static ssize_t data_frame_length(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t,
                                   uint32_t max_frame_size, void*);

  Socket stream_;
  std::shared_ptr<const Router> router_;
  const ServeOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  // Wakes the writer: the session may have frames to send.
  Event output_ready_;
  // Frames on their way to the socket. DATA frames are appended by `send_outbound` with their
  // payload copied once, from the stream's bytes, instead of into nghttp2's buffer and then here.
  std::string batch_;
  bool closed_ = false;
  std::size_t running_handlers_ = 0;
  const SteadyClock::time_point started_ = SteadyClock::now();
  bool stream_opened_ = false;
  SteadyClock::time_point last_read_ = SteadyClock::now();
  std::optional<SteadyClock::time_point> write_started_;
  // A request on the connection was authenticated: it is a phone's, and keeps its idle time.
  bool authenticated_ = false;
  bool parting_ = false;
};

template <class Socket>
asio::awaitable<tavlo::Result<std::string>> Http2Body<Socket>::read() {
  co_return co_await connection_->read_body(*stream_);
}

template <class Socket>
std::shared_ptr<Stream> Connection<Socket>::find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

template <class Socket>
bool Connection<Socket>::start() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
  nghttp2_session_callbacks_set_send_data_callback(callbacks, send_outbound);
  nghttp2_session_callbacks_set_data_source_read_length_callback(callbacks, data_frame_length);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  nghttp2_option_set_no_auto_window_update(option, 1);
  int created = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (created != 0) {
    session_ = nullptr;
    return false;
  }
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListBytes},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
             0;
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::run() {
  co_await (read_loop() || write_loop() || watch());
  closed_ = true;
  for (auto& [id, stream] : streams_) stream->event.notify();
  auto& socket = beast::get_lowest_layer(stream_);
  // A write cut off in the middle of a TLS record leaves nothing more to say on the connection.
  if (!write_started_) {
    socket.expires_after(kShutdownLimit);
    batch_.clear();
    gather(std::numeric_limits<std::size_t>::max());
    auto [write_ec, written] = co_await asio::async_write(stream_, asio::buffer(batch_), kAwait);
    if constexpr (std::is_same_v<Socket, TlsStream>) {
      if (!write_ec) co_await stream_.async_shutdown(kAwait);
    }
  }
  beast::error_code ignored;
  socket.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket.close();
  // The data providers point at the streams; nothing sends on this session any more.
  streams_.clear();
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::read_loop() {
  std::array<char, kReadBytes> buffer;
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), kAwait);
    if (ec) co_return;
    last_read_ = SteadyClock::now();
    ssize_t used =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buffer.data()), n);
    output_ready_.notify();
    // A protocol violation: nghttp2 has queued its GOAWAY, which the closing flush sends.
    if (used < 0) co_return;
  }
}

template <class Socket>
bool Connection<Socket>::gather(std::size_t limit) {
  const uint8_t* data = nullptr;
  while (batch_.size() < limit) {
    // DATA frames are appended by send_outbound during the call, before the bytes it returns.
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) break;
    batch_.append(reinterpret_cast<const char*>(data), std::size_t(n));
  }
  return true;
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::write_loop() {
  for (;;) {
    batch_.clear();
    if (!gather(kWriteBatch)) co_return;
    if (!batch_.empty()) {
      write_started_ = SteadyClock::now();
      // Awaited apart from the condition: GCC 12 resumed this coroutine with its frame
      // overwritten when the co_await stood in the condition.
      auto ec = co_await write_all(stream_, asio::buffer(batch_));
      if (ec) co_return;
      write_started_.reset();
      continue;
    }
    if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
    co_await output_ready_.wait();
  }
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::watch() {
  asio::steady_timer timer(stream_.get_executor());
  const SteadyClock::duration interval = std::min<SteadyClock::duration>(
      {kWatchInterval, options_.first_request / 4, options_.unauthenticated_idle / 4,
       options_.stalled_stream / 4});
  for (;;) {
    timer.expires_after(interval);
    co_await timer.async_wait(kAwait);
    auto now = SteadyClock::now();
    // The client stopped reading: nothing can be sent any more.
    if (write_started_ && now - *write_started_ > kTransferLimit) co_return;
    reset_stalled_streams(now);
    auto idle_limit = authenticated_ ? options_.idle : options_.unauthenticated_idle;
    bool idle = streams_.empty() && running_handlers_ == 0 && now - last_read_ > idle_limit;
    bool silent = !stream_opened_ && now - started_ > options_.first_request;
    if (idle || silent) {
      // GOAWAY, after which the writer ends once it is sent.
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      output_ready_.notify();
    }
  }
}

template <class Socket>
asio::awaitable<tavlo::Result<std::string>> Connection<Socket>::read_body(Stream& stream) {
  for (;;) {
    if (!stream.inbound.empty()) {
      std::string piece = std::move(stream.inbound);
      stream.inbound.clear();
      if (!closed_ && !stream.closed) {
        nghttp2_session_consume(session_, stream.id, piece.size());
        output_ready_.notify();
      }
      co_return piece;
    }
    // While the handler still reads, its response has not been sent: a closed stream was reset.
    if (stream.closed || closed_) co_return tavlo::Error{"the request body was cut short"};
    if (stream.remote_ended) co_return std::string();
    if (!co_await stream.event.wait_for(kTransferLimit)) {
      co_return tavlo::Error{"the request body stopped arriving"};
    }
  }
}

template <class Socket>
void Connection<Socket>::reset(Stream& stream, uint32_t error_code) {
  if (closed_ || stream.closed) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, error_code);
  output_ready_.notify();
}

template <class Socket>
void Connection<Socket>::reset_stalled_streams(SteadyClock::time_point now) {
  std::vector<std::shared_ptr<Stream>> stalled;
  for (const auto& [id, stream] : streams_) {
    bool waiting = stream->outbound.size() > stream->outbound_sent;
    if (waiting && now - stream->last_progress > options_.stalled_stream) stalled.push_back(stream);
  }
  for (const auto& stream : stalled) reset(*stream, NGHTTP2_CANCEL);
}

template <class Socket>
void Connection<Socket>::stop_unread_body(Stream& stream) {
  if (!stream.response_ended || stream.remote_ended || stream.stop_sent) return;
  if (stream.dropped <= kDrainLimit) return;
  stream.stop_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::serve_stream(std::shared_ptr<Stream> stream) {
  // Keeps the connection alive for as long as this task runs.
  auto self = this->shared_from_this();
  ++running_handlers_;
  Request& request = stream->request;
  Response response;
  if (stream->headers_too_large) {
    response = Response{431};
  } else if (request.method.empty() || request.target.empty() || request.method == "CONNECT") {
    // Tunnels (CONNECT) are not served; WebSockets take the HTTP/1.1 upgrade.
    response = Response{request.method == "CONNECT" ? 405u : 400u};
  } else {
    request.body_stream = std::make_shared<Http2Body<Socket>>(self, stream);
    response = co_await router_->handle(request);
    request.body_stream.reset();
    if (request.authenticated) authenticated_ = true;
  }
  stream->handler_done = true;
  if (!stream->inbound.empty() && !closed_ && !stream->closed) {
    stream->dropped += stream->inbound.size();
    nghttp2_session_consume(session_, stream->id, stream->inbound.size());
    output_ready_.notify();
  }
  stream->inbound.clear();
  if (!closed_ && !stream->closed)
    co_await send_response(*stream, response, request.method == "HEAD");
  // Near the listener's cap, a stranger's connection is not kept for more requests.
  if (!authenticated_ && options_.crowded && options_.crowded()) part_ways();
  --running_handlers_;
}

template <class Socket>
void Connection<Socket>::part_ways() {
  if (closed_ || parting_) return;
  parting_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE,
                        nghttp2_session_get_last_proc_stream_id(session_), NGHTTP2_NO_ERROR,
                        nullptr, 0);
  output_ready_.notify();
}

template <class Socket>
asio::awaitable<void> Connection<Socket>::send_response(Stream& stream, Response& response,
                                                        bool head_only) {
  unsigned status = response.status;
  // A WebSocket is never accepted here (no upgrade on HTTP/2), and HTTP/2 has no informational
  // final status.
  if (status < 200 || status > 999 || response.websocket) {
    status = 500;
    response = Response{500};
  }
  bool bodyless_status = status == 204 || status == 304;

  std::optional<uint64_t> length;
  if (!response.body_stream) {
    length = response.body.size();
  } else if (auto declared = response.headers.get("content-length")) {
    length = parse_content_length(*declared);
  }

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":status", std::to_string(status));
  for (const auto& [name, value] : response.headers) {
    // The transport owns framing; a handler's invalid field is dropped.
    if (!is_token(name) || !is_valid_header_value(value)) continue;
    std::string field = to_lower(name);
    if (is_connection_field(field) || field == "content-length") continue;
    fields.emplace_back(std::move(field), value);
  }
  if (length && !bodyless_status) fields.emplace_back("content-length", std::to_string(*length));

  std::vector<nghttp2_nv> nva;
  nva.reserve(fields.size());
  for (auto& [name, value] : fields) {
    nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(name.data()),
                             reinterpret_cast<uint8_t*>(value.data()), name.size(), value.size(),
                             NGHTTP2_NV_FLAG_NONE});
  }

  bool no_body = head_only || bodyless_status || (!response.body_stream && response.body.empty());
  if (no_body) {
    if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), nullptr) != 0) {
      reset(stream, NGHTTP2_INTERNAL_ERROR);
    }
    output_ready_.notify();
    co_return;
  }

  if (!response.body_stream) {
    stream.outbound = std::move(response.body);
    stream.outbound_ended = true;
    stream.last_progress = SteadyClock::now();
  }
  nghttp2_data_provider provider;
  provider.source.ptr = &stream;
  provider.read_callback = read_outbound;
  if (nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), &provider) != 0) {
    reset(stream, NGHTTP2_INTERNAL_ERROR);
    co_return;
  }
  output_ready_.notify();
  if (!response.body_stream) co_return;

  uint64_t sent = 0;
  for (;;) {
    if (closed_ || stream.closed) co_return;
    if (stream.outbound.size() - stream.outbound_sent >= kOutboundHighWater) {
      co_await stream.event.wait();
      continue;
    }
    auto piece = co_await response.body_stream->read();
    if (closed_ || stream.closed) co_return;
    // A source that fails, or gives other than its declared length, must not look like a
    // complete body to the client.
    bool broken = !piece || (length && piece->size() > *length - sent) ||
                  (piece->empty() && length && sent != *length);
    if (broken) {
      reset(stream, NGHTTP2_INTERNAL_ERROR);
      co_return;
    }
    sent += piece->size();
    if (piece->empty()) {
      stream.outbound_ended = true;
    } else {
      stream.outbound.erase(0, stream.outbound_sent);
      stream.outbound_sent = 0;
      if (stream.outbound.empty()) {
        stream.last_progress = SteadyClock::now();
        // Usually all was sent: the piece is taken as it is, not copied.
        stream.outbound = std::move(*piece);
      } else {
        stream.outbound += *piece;
      }
    }
    if (stream.deferred) {
      stream.deferred = false;
      nghttp2_session_resume_data(session_, stream.id);
    }
    output_ready_.notify();
    if (stream.outbound_ended) co_return;
  }
}

template <class Socket>
ssize_t Connection<Socket>::read_outbound(nghttp2_session*, int32_t, uint8_t*, size_t length,
                                          uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  std::size_t available = stream.outbound.size() - stream.outbound_sent;
  std::size_t n = std::min(length, available);
  if (n == 0 && !stream.outbound_ended) {
    stream.deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  // The frame is written by send_outbound, within the same nghttp2_session_mem_send call, so the
  // stream's bytes cannot change in between.
  *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
  if (n == available && stream.outbound_ended) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return ssize_t(n);
}

template <class Socket>
int Connection<Socket>::send_outbound(nghttp2_session*, nghttp2_frame* frame, const uint8_t* header,
                                      size_t length, nghttp2_data_source* source, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  auto& stream = *static_cast<Stream*>(source->ptr);
  if (length > stream.outbound.size() - stream.outbound_sent) {
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string& batch = self.batch_;
  constexpr std::size_t kFrameHeaderBytes = 9;
  batch.append(reinterpret_cast<const char*>(header), kFrameHeaderBytes);
  // No padding is asked for, but a padded frame is still written whole.
  std::size_t padding = frame->data.padlen;
  if (padding > 0) batch.push_back(char(padding - 1));
  batch.append(stream.outbound, stream.outbound_sent, length);
  if (padding > 1) batch.append(padding - 1, '\0');
  stream.outbound_sent += length;
  if (length > 0) stream.last_progress = SteadyClock::now();
  if (stream.outbound_sent == stream.outbound.size()) {
    stream.outbound.clear();
    stream.outbound_sent = 0;
  }
  stream.event.notify();
  return 0;
}

template <class Socket>
ssize_t Connection<Socket>::data_frame_length(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t,
                                              uint32_t max_frame_size, void*) {
  // nghttp2 keeps the frame within the flow-control windows itself.
  return ssize_t(std::min<std::size_t>(max_frame_size, kWriteBatch));
}

template <class Socket>
int Connection<Socket>::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame,
                                         void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  self.stream_opened_ = true;
  if (self.running_handlers_ >= kMaxRunningHandlers) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                              NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  self.streams_[frame->hd.stream_id] =
      std::make_shared<Stream>(frame->hd.stream_id, self.stream_.get_executor());
  return 0;
}

template <class Socket>
int Connection<Socket>::on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                                  size_t name_length, const uint8_t* value, size_t value_length,
                                  uint8_t, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  // Trailers carry nothing the handlers read.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = self.find(frame->hd.stream_id);
  if (!stream) return 0;
  // Counted as the announced SETTINGS_MAX_HEADER_LIST_SIZE counts them.
  stream->header_bytes += name_length + value_length + 32;
  if (stream->header_bytes > kMaxHeaderListBytes) stream->headers_too_large = true;
  if (stream->headers_too_large) return 0;
  std::string_view field(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  Request& request = stream->request;
  if (field == ":method") {
    request.method = std::move(text);
  } else if (field == ":path") {
    request.target = std::move(text);
  } else if (field == ":authority") {
    stream->authority = std::move(text);
  } else if (!field.starts_with(':')) {
    request.headers.add(std::string(field), std::move(text));
  }
  return 0;
}

template <class Socket>
int Connection<Socket>::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame,
                                      void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  auto stream = self.find(frame->hd.stream_id);
  if (!stream) return 0;
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
    stream->remote_ended = true;
    stream->event.notify();
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    Request& request = stream->request;
    split_target(request.target, request.path, request.query);
    // Handlers that look at the host (the loopback guard) find it where HTTP/1.1 puts it.
    if (!stream->authority.empty() && !request.headers.contains("host")) {
      request.headers.add("host", stream->authority);
    }
    // Started from the strand's queue, never inside nghttp2's callback.
    asio::post(self.stream_.get_executor(), [self = self.shared_from_this(), stream] {
      asio::co_spawn(self->stream_.get_executor(), self->serve_stream(stream), asio::detached);
    });
  }
  return 0;
}

template <class Socket>
int Connection<Socket>::on_data_chunk_recv(nghttp2_session* session, uint8_t, int32_t stream_id,
                                           const uint8_t* data, size_t length, void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  auto stream = self.find(stream_id);
  if (!stream || stream->handler_done) {
    nghttp2_session_consume(session, stream_id, length);
    if (stream) {
      stream->dropped += length;
      self.stop_unread_body(*stream);
    }
    return 0;
  }
  stream->inbound.append(reinterpret_cast<const char*>(data), length);
  stream->event.notify();
  return 0;
}

template <class Socket>
int Connection<Socket>::on_frame_send(nghttp2_session*, const nghttp2_frame* frame,
                                      void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
  auto stream = self.find(frame->hd.stream_id);
  if (!stream) return 0;
  stream->response_ended = true;
  self.stop_unread_body(*stream);
  return 0;
}

template <class Socket>
int Connection<Socket>::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t,
                                        void* user_data) {
  auto& self = *static_cast<Connection*>(user_data);
  auto it = self.streams_.find(stream_id);
  if (it == self.streams_.end()) return 0;
  auto stream = it->second;
  stream->closed = true;
  // Body bytes nobody will read any more still count against the connection's window.
  if (!stream->inbound.empty()) {
    nghttp2_session_consume_connection(session, stream->inbound.size());
    stream->inbound.clear();
  }
  stream->event.notify();
  self.streams_.erase(it);
  return 0;
}

template <class Socket>
asio::awaitable<void> serve(Socket stream, std::shared_ptr<const Router> router,
                            ServeOptions options) {
  beast::get_lowest_layer(stream).expires_never();
  auto connection =
      std::make_shared<Connection<Socket>>(std::move(stream), std::move(router), options);
  if (!connection->start()) {
    core::log::error("tavlod::http", "could not start an HTTP/2 session");
    co_return;
  }
  co_await connection->run();
}

}  // namespace

asio::awaitable<void> serve_http2(TlsStream stream, std::shared_ptr<const Router> router,
                                  ServeOptions options) {
  co_await serve(std::move(stream), std::move(router), options);
}

asio::awaitable<void> serve_http2_prior_knowledge(beast::tcp_stream stream,
                                                  std::shared_ptr<const Router> router,
                                                  ServeOptions options) {
  co_await serve(std::move(stream), std::move(router), options);
}

}  // namespace tavlod::http
