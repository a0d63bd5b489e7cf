#include "daemon/src/http/http1.h"

#include <charconv>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "daemon/src/core/log.h"
#include "daemon/src/http/full_records.h"
#include "daemon/src/http/http.h"
#include "daemon/src/http/http2.h"
#include "daemon/src/http/read_budget.h"
#include "daemon/src/http/watchdog.h"

namespace tavlod::http {

// The stream layers of our own beneath a WebSocket, whose closing closes the layer beneath.
template <class Stream>
struct IsOwnLayer : std::false_type {};
template <class NextLayer>
struct IsOwnLayer<FullRecordStream<NextLayer>> : std::true_type {};
template <class NextLayer>
struct IsOwnLayer<ReadBudgetStream<NextLayer>> : std::true_type {};
template <class NextLayer>
struct IsOwnLayer<GatheringStream<NextLayer>> : std::true_type {};

// Found by argument-dependent lookup, so in the layers' own namespace.
template <class Layer>
requires IsOwnLayer<Layer>::value void teardown(boost::beast::role_type role, Layer& stream,
                                                boost::system::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
template <class Layer, class Handler>
requires IsOwnLayer<Layer>::value void async_teardown(boost::beast::role_type role, Layer& stream,
                                                      Handler&& handler) {
  using boost::beast::websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// A TLS handshake that has not completed by then ends the connection.
constexpr auto kHandshakeLimit = 10s;
// Each read or write of a body must make progress within this time. There is no overall limit,
// so a long transfer is never cut off while it moves.
constexpr auto kTransferLimit = 60s;
// Time given to a TLS close_notify exchange before the socket is simply closed.
constexpr auto kShutdownLimit = 5s;
// How long a closing connection drops what the client still sends, at most.
constexpr auto kLingerLimit = 2s;
constexpr std::uint32_t kHeaderBytesLimit = 64 * 1024;
constexpr std::size_t kPieceSize = 64 * 1024;
// A body left unread by its handler is read and dropped up to this much so the connection can
// be reused; a larger rest closes the connection instead.
constexpr std::uint64_t kDrainLimit = 4 * 1024 * 1024;

using Parser = bhttp::request_parser<bhttp::buffer_body>;

template <class Stream>
auto& lowest(Stream& stream) {
  return beast::get_lowest_layer(stream);
}

// The layer a WebSocket session reads and writes: one that bounds the bytes a message may take
// off the wire, over (with TLS) one that fills the first record of each message, so a frame's
// header does not go out as a record of its own.
template <class Stream>
struct WebSocketLayer {
  using type = ReadBudgetStream<Stream>;
};
template <>
struct WebSocketLayer<TlsStream> {
  using type = ReadBudgetStream<FullRecordStream<TlsStream>>;
};

// What a message may take off the wire besides its payload: frames' headers and control frames
// as much again as its size limit allows, and what is read ahead of the next message. No phone
// comes near; a flood of empty frames soon does.
std::size_t wire_budget(std::size_t max_message) {
  return 2 * max_message + kPieceSize;
}

asio::awaitable<void> part_with(tcp::socket& socket);

// The request body as the handler reads it, straight from the connection's parser.
template <class Stream>
class Http1Body final : public BodyStream {
 public:
  Http1Body(Stream& stream, Watchdog& deadline, beast::flat_buffer& buffer, Parser& parser,
            bool expect_continue)
      : stream_(stream),
        deadline_(deadline),
        buffer_(buffer),
        parser_(parser),
        expect_continue_(expect_continue) {}

  asio::awaitable<tavlo::Result<std::string>> read() override {
    if (failed_) co_return tavlo::Error{"the request body was cut short"};
    if (parser_.is_done()) co_return std::string();
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      deadline_.expires_after(kTransferLimit);
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kAwait);
      if (ec) co_return fail(ec);
    }
    std::string piece(piece_size(), '\0');
    for (;;) {
      auto& body = parser_.get().body();
      body.data = piece.data();
      body.size = piece.size();
      deadline_.expires_after(kTransferLimit);
      auto [ec, n] = co_await bhttp::async_read(stream_, buffer_, parser_, kAwait);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return fail(ec);
      std::size_t got = piece.size() - parser_.get().body().size;
      // The handler's work after its body has no time limit of the connection's.
      if (parser_.is_done()) deadline_.expires_never();
      if (got > 0 || parser_.is_done()) {
        piece.resize(got);
        co_return piece;
      }
    }
  }

  bool failed() const { return failed_; }
  // The client waits for "100 Continue" and has not been sent it, so it has sent no body.
  bool body_withheld() const { return expect_continue_ && !continue_sent_; }

 private:
  // A body of known length smaller than a piece gets a piece of its size.
  std::size_t piece_size() const {
    auto rest = parser_.content_length_remaining();
    return rest && *rest > 0 && *rest < kPieceSize ? std::size_t(*rest) : kPieceSize;
  }

  tavlo::Result<std::string> fail(beast::error_code ec) {
    failed_ = true;
    return tavlo::Error{ec.message()};
  }

  Stream& stream_;
  Watchdog& deadline_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool continue_sent_ = false;
  bool failed_ = false;
};

template <class Stream>
class BeastWebSocket final : public WebSocket {
 public:
  explicit BeastWebSocket(websocket::stream<Stream>& ws) : ws_(ws) {}

  void set_max_message_size(std::size_t bytes) override {
    ws_.read_message_max(bytes);
    max_message_ = bytes;
  }

  asio::awaitable<tavlo::Result<Message>> read() override {
    beast::flat_buffer buffer;
    if (max_message_) ws_.next_layer().set_budget(wire_budget(*max_message_));
    auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
    if (ec) co_return tavlo::Error{ec.message()};
    co_return Message{ws_.got_text() ? Kind::kText : Kind::kBinary,
                      beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<tavlo::Result<void>> write(Kind kind, std::string_view data) override {
    ws_.binary(kind == Kind::kBinary);
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kAwait);
    if (ec) co_return tavlo::Error{ec.message()};
    co_return tavlo::Result<void>();
  }

  asio::awaitable<void> close(CloseCode code) override {
    // A close reason without a code (kNone) goes out as an empty close frame.
    co_await ws_.async_close(websocket::close_reason(websocket::close_code(code)), kAwait);
  }

  // Ends a connection whose read stopped on a message whose framing passed its budget: Beast
  // failed the connection on that read without a close message, and with the session over
  // nothing else writes. The message was too big, as RFC 6455 counts it.
  asio::awaitable<void> end_if_over_budget() {
    if (!ws_.next_layer().exhausted()) co_return;
    static constexpr unsigned char kCloseTooBig[] = {0x88, 0x02, 0x03, 0xf1};
    auto [ec, n] = co_await asio::async_write(ws_.next_layer(), asio::buffer(kCloseTooBig), kAwait);
    // The rest of the message is still coming.
    if (!ec) co_await part_with(lowest(ws_).socket());
  }

 private:
  websocket::stream<Stream>& ws_;
  std::optional<std::size_t> max_message_;
};

template <class Stream>
class Connection {
 public:
  Connection(Stream stream, std::shared_ptr<const Router> router, ServeOptions options)
      : stream_(std::move(stream)),
        deadline_(stream_.get_executor(),
                  [this] {
                    beast::error_code ignored;
                    lowest(stream_).socket().close(ignored);
                  }),
        router_(std::move(router)),
        options_(options) {
    // Beast reads at most the buffer's spare room at a time (512 bytes for a new buffer), so a
    // request body would otherwise arrive in crumbs.
    buffer_.reserve(kPieceSize);
  }

  asio::awaitable<void> run() {
    // (GCC 12 miscompiles a co_await in a loop condition, hence the plain loop.)
    for (;;) {
      bool more = co_await serve_one();
      if (!more) break;
    }
  }

 private:
  // Serves one request; false when the connection is over.
  asio::awaitable<bool> serve_one() {
    Parser parser;
    parser.header_limit(kHeaderBytesLimit);
    parser.body_limit(boost::none);  // the routes set their own limits
    deadline_.expires_after(first_request_   ? options_.first_request
                            : authenticated_ ? options_.idle
                                             : options_.unauthenticated_idle);
    first_request_ = false;
    auto [ec, n] = co_await bhttp::async_read_header(stream_, buffer_, parser, kAwait);
    if (ec) {
      // A malformed head is answered; a client that went away or idled out is not.
      bool malformed =
          ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
      if (malformed) {
        co_await answer_malformed(ec == bhttp::error::header_limit ? 431 : 400);
      }
      co_return false;
    }
    const auto& head = parser.get();
    // A body framed by any coding but chunked, last, has no end this server can find: read as no
    // body, it would be served as the next request (RFC 9112 section 6.3).
    if (head.count(bhttp::field::transfer_encoding) > 0 && !parser.chunked()) {
      co_await answer_malformed(400);
      co_return false;
    }
    unsigned version = head.version();
    bool expect_continue = version >= 11 && head.count(bhttp::field::expect) > 0 &&
                           iequals(head[bhttp::field::expect], "100-continue");
    auto body =
        std::make_shared<Http1Body<Stream>>(stream_, deadline_, buffer_, parser, expect_continue);

    Request request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    split_target(request.target, request.path, request.query);
    for (const auto& field : head) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body_stream = body;
    request.can_upgrade = version >= 11;

    // A handler takes as long as its work does: the limits of its body's reads and of the
    // answer's writes are the connection's.
    deadline_.expires_never();
    Response response = co_await router_->handle(request);
    if (request.authenticated) authenticated_ = true;
    if (response.websocket && request.can_upgrade) {
      bhttp::request<bhttp::empty_body> upgrade(parser.get().base());
      co_await run_websocket(upgrade, response.websocket);
      co_return false;
    }

    // Near the listener's cap, a stranger's connection is not kept for another request.
    bool keep_alive =
        head.keep_alive() && (authenticated_ || !options_.crowded || !options_.crowded());
    // A refusal does not wait for the body it does not depend on (RFC 9112 section 9.6): it is
    // answered first, and its small rest dropped after.
    bool drain_after = false;
    if (!parser.is_done() && !body->failed()) {
      // A small rest is read and dropped, so that the connection serves the next request. A body
      // refused as too large, withheld, of unknown or large length is answered at once instead,
      // and the connection ends: the client may not send it before it has the answer.
      auto rest = parser.content_length_remaining();
      if (!keep_alive || body->body_withheld() || response.status == 413 || !rest ||
          *rest > kDrainLimit) {
        keep_alive = false;
      } else if (response.status >= 400) {
        drain_after = true;
      } else {
        std::uint64_t dropped = 0;
        while (!parser.is_done() && dropped <= kDrainLimit) {
          auto piece = co_await body->read();
          if (!piece) break;
          dropped += piece->size();
        }
        if (!parser.is_done()) keep_alive = false;
      }
    }
    if (body->failed()) keep_alive = false;

    bool written = co_await write_response(response, request.method == "HEAD", version, keep_alive);
    if (!written) co_return false;
    if (drain_after && keep_alive) {
      while (!parser.is_done()) {
        auto piece = co_await body->read();
        if (!piece) co_return false;
      }
    }
    if (!keep_alive) {
      co_await close_gracefully(!parser.is_done());
      co_return false;
    }
    co_return true;
  }

  template <class Message>
  static void fill_head(Message& out, const Response& response, unsigned version, bool keep_alive) {
    out.version(version == 10 ? 10 : 11);
    out.result(response.status >= 100 && response.status <= 999 ? response.status : 500);
    for (const auto& [name, value] : response.headers) {
      // The transport owns framing; a handler's invalid field is dropped rather than let it
      // split the response.
      if (!is_token(name) || !is_valid_header_value(value)) continue;
      if (iequals(name, "content-length") || iequals(name, "transfer-encoding") ||
          iequals(name, "connection")) {
        continue;
      }
      out.insert(name, value);
    }
    out.keep_alive(keep_alive);
  }

  // The head as it goes on the wire: status line, fields and the blank line.
  template <class Message>
  static std::string wire_head(const Message& out) {
    typename bhttp::fields::writer head(out.base(), out.version(), out.result_int());
    return beast::buffers_to_string(head.get());
  }

  // Writes `bytes` as one buffer: over TLS each write of a buffer sequence goes out one buffer
  // at a time, so a head, a chunk's frame and its data each became a record (and a send) of
  // their own.
  asio::awaitable<bool> write_whole(std::string_view bytes) {
    deadline_.expires_after(kTransferLimit);
    co_return !co_await write_all(stream_, asio::buffer(bytes));
  }

  asio::awaitable<bool> write_response(Response& response, bool head_only, unsigned version,
                                       bool& keep_alive) {
    unsigned status = response.status;
    bool bodyless_status = status < 200 || status == 204 || status == 304;
    bhttp::response<bhttp::empty_body> out;
    fill_head(out, response, version, keep_alive);
    if (!response.body_stream) {
      if (!bodyless_status) out.content_length(response.body.size());
      std::string wire = wire_head(out);
      if (!head_only && !bodyless_status) wire += response.body;
      co_return co_await write_whole(wire);
    }

    std::optional<std::uint64_t> length;
    if (auto declared = response.headers.get("content-length")) {
      length = parse_content_length(*declared);
    }
    bool chunked = false;
    if (length) {
      out.content_length(*length);
    } else if (!head_only && !bodyless_status) {
      if (version >= 11) {
        out.chunked(true);
        chunked = true;
      } else {
        keep_alive = false;  // an HTTP/1.0 body of unknown length ends with the connection
        out.keep_alive(false);
      }
    }
    std::string wire = wire_head(out);
    if (head_only || bodyless_status) co_return co_await write_whole(wire);

    // The head goes out with the first piece, and each chunk with its frame, in one write.
    std::uint64_t sent = 0;
    for (;;) {
      auto piece = co_await response.body_stream->read();
      // A source that fails mid-way must not look like a complete body to the client.
      if (!piece) co_return false;
      bool last = piece->empty();
      sent += piece->size();
      if (length && sent > *length) co_return false;
      if (chunked) {
        append_chunk(wire, *piece);
      } else if (wire.empty()) {
        wire = std::move(*piece);
      } else {
        wire += *piece;
      }
      if (!wire.empty() && !co_await write_whole(wire)) co_return false;
      wire.clear();
      if (last) break;
    }
    co_return !length || sent == *length;
  }

  // A chunk of `data` in HTTP/1.1's chunked coding; the last chunk when `data` is empty.
  static void append_chunk(std::string& wire, std::string_view data) {
    char size[2 * sizeof(std::size_t)];
    wire.append(size, std::to_chars(std::begin(size), std::end(size), data.size(), 16).ptr);
    wire += "\r\n";
    wire += data;
    wire += "\r\n";
  }

  asio::awaitable<void> answer_malformed(unsigned status) {
    bhttp::response<bhttp::empty_body> out;
    out.version(11);
    out.result(status);
    out.content_length(0);
    out.keep_alive(false);
    deadline_.expires_after(kTransferLimit);
    co_await bhttp::async_write(stream_, out, kAwait);
    co_await close_gracefully(true);
  }

  // Ends our side of the connection. With `input_left` (the client may still be sending what
  // this server will not read), what arrives is dropped for a while before the socket closes:
  // closing on unread bytes makes the kernel send a reset, which can destroy the answer before
  // the client has read it.
  asio::awaitable<void> close_gracefully(bool input_left) {
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      deadline_.expires_after(kShutdownLimit);
      co_await stream_.async_shutdown(kAwait);
    }
    beast::error_code ignored;
    lowest(stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (!input_left) co_return;
    std::string scratch(kPieceSize, '\0');
    std::uint64_t dropped = 0;
    deadline_.expires_after(kLingerLimit);
    while (dropped <= kDrainLimit) {
      auto [ec, n] = co_await lowest(stream_).async_read_some(asio::buffer(scratch), kAwait);
      if (ec) break;
      dropped += n;
    }
  }

  asio::awaitable<void> run_websocket(const bhttp::request<bhttp::empty_body>& upgrade,
                                      const WebSocketSession& session) {
    using Layer = typename WebSocketLayer<Stream>::type;
    // The WebSocket keeps its own time limits.
    deadline_.expires_never();
    websocket::stream<Layer> ws(std::move(stream_));
    lowest(ws).expires_never();
    // Quiet sessions (a terminal nobody types into) stay open: no idle limit.
    ws.set_option(websocket::stream_base::timeout{30s, websocket::stream_base::none(), false});
    // Beast names itself and its version in the 101 unless a server name is set.
    ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(bhttp::field::server, "tavlod"); }));
    // A message goes out as one frame: split into the default 4 KiB frames, terminal output and
    // screen frames cost a write (and a TLS record) per 4 KiB.
    ws.auto_fragment(false);
    auto [ec] = co_await ws.async_accept(upgrade, kAwait);
    if (ec) co_return;
    BeastWebSocket<Layer> socket(ws);
    try {
      co_await session(socket);
    } catch (const std::exception& e) {
      core::log::error("tavlod::http", "websocket session failed: {}", e.what());
    }
    co_await socket.end_if_over_budget();
  }

  Stream stream_;
  // Every time limit of the connection once it is served; declared after the stream it closes.
  Watchdog deadline_;
  beast::flat_buffer buffer_;
  std::shared_ptr<const Router> router_;
  ServeOptions options_;
  bool first_request_ = true;
  // A request on the connection was authenticated: it is a phone's, and keeps its idle time.
  bool authenticated_ = false;
};

// The first byte the client sends, left unread for the handshake; nothing when none came before
// `deadline` or the connection failed.
asio::awaitable<std::optional<unsigned char>> peek_first_byte(
    tcp::socket& socket, std::chrono::steady_clock::time_point deadline) {
  unsigned char first = 0;
  asio::steady_timer timer(socket.get_executor(), deadline);
  auto outcome =
      co_await (socket.async_receive(asio::buffer(&first, 1), tcp::socket::message_peek, kAwait) ||
                timer.async_wait(kAwait));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, n] = std::get<0>(outcome);
  if (ec || n != 1) co_return std::nullopt;
  co_return first;
}

// A TLS connection starts with a record whose first byte is its content type (22, a handshake);
// an HTTP request starts with its method's first letter.
bool starts_plain_http(unsigned char first) {
  return (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z');
}

// Ends our side of `socket` and drops what the peer still sends, for a while: closing on unread
// bytes makes the kernel send a reset, which can destroy what was written last before the peer
// has read it.
asio::awaitable<void> part_with(tcp::socket& socket) {
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  std::string scratch(kPieceSize, '\0');
  std::uint64_t dropped = 0;
  asio::steady_timer timer(socket.get_executor(), kLingerLimit);
  while (dropped <= kDrainLimit) {
    auto read = co_await (socket.async_read_some(asio::buffer(scratch), kAwait) ||
                          timer.async_wait(kAwait));
    if (read.index() != 0) break;
    auto [ec, n] = std::get<0>(read);
    if (ec) break;
    dropped += n;
  }
}

// Answers a plain HTTP request on the TLS port with a 400 that says why, as servers of record
// do, instead of a failed handshake the client shows as an empty reply.
asio::awaitable<void> refuse_plain_http(tcp::socket& socket) {
  static constexpr std::string_view kSentence =
      "This port speaks HTTPS only: send the request as https:// instead of http://.\n";
  std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Type: ";
  answer += kPlainText;
  answer += "\r\nContent-Length: " + std::to_string(kSentence.size()) +
            "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  answer += kSentence;
  asio::steady_timer timer(socket.get_executor(), kLingerLimit + kShutdownLimit);
  auto written = co_await (asio::async_write(socket, asio::buffer(answer), kAwait) ||
                           timer.async_wait(kAwait));
  if (written.index() != 0 || std::get<0>(std::get<0>(written))) co_return;
  // The request is still unread.
  co_await part_with(socket);
}

}  // namespace

asio::awaitable<void> serve_http1(tcp::socket socket, std::shared_ptr<const Router> router,
                                  ServeOptions options) {
  Connection<beast::tcp_stream> connection(beast::tcp_stream(std::move(socket)), std::move(router),
                                           options);
  co_await connection.run();
}

asio::awaitable<void> serve_https(tcp::socket socket, std::shared_ptr<ssl::context> tls,
                                  std::shared_ptr<const Router> router, ServeOptions options) {
  auto handshake_deadline = std::chrono::steady_clock::now() + kHandshakeLimit;
  auto first = co_await peek_first_byte(socket, handshake_deadline);
  if (!first) co_return;
  if (starts_plain_http(*first)) {
    co_await refuse_plain_http(socket);
    co_return;
  }
  TlsStream stream(beast::tcp_stream(std::move(socket)), *tls);
  lowest(stream).expires_at(handshake_deadline);
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::server, kAwait);
  if (ec) co_return;
  lowest(stream).expires_never();
  const unsigned char* protocol = nullptr;
  unsigned int protocol_length = 0;
  SSL_get0_alpn_selected(stream.native_handle(), &protocol, &protocol_length);
  if (std::string_view(reinterpret_cast<const char*>(protocol), protocol_length) == "h2") {
    co_await serve_http2(std::move(stream), std::move(router), options);
    co_return;
  }
  Connection<TlsStream> connection(std::move(stream), std::move(router), options);
  co_await connection.run();
}

}  // namespace tavlod::http
