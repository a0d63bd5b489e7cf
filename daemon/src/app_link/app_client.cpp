#include "daemon/src/app_link/app_client.h"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "daemon/src/http/http.h"
#include "daemon/src/http/watchdog.h"

namespace tavlod::app_link {

namespace beast = boost::beast;
namespace bhttp = beast::http;
using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// The most a body piece holds: it is what a relay keeps in memory per transfer, and large enough
// that a download costs few trips through the runtime.
constexpr std::size_t kPieceBytes = 256 * 1024;
constexpr std::size_t kHeadBytes = 16 * 1024;

Deadline earliest(Deadline a, Deadline b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

Deadline after(std::optional<std::chrono::milliseconds> limit) {
  if (!limit) return std::nullopt;
  return Clock::now() + *limit;
}

// `timed_out`: the connection's time limit passed, which closed it under the operation.
tavlo::Error failure(std::string_view what, const beast::error_code& ec, bool timed_out) {
  using Kind = tavlo::Error::Kind;
  if (timed_out) return {std::string(what) + ": timed out", 0, Kind::kTimedOut};
  std::string message = std::string(what) + ": " + ec.message();
  if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
    return {std::move(message), 0, Kind::kEndOfStream};
  }
  // Only the system's own category carries an errno; Beast's and Asio's other codes do not.
  if (ec.category() == boost::system::system_category()) {
    return {std::move(message), ec.value(), Kind::kSystem};
  }
  return {std::move(message), 0, Kind::kFailed};
}

// A target goes onto the request line as it stands, so it may hold no blank or control byte
// that would end the line early or smuggle a second request to the app.
bool is_sendable_target(std::string_view target) {
  return !target.empty() && target.front() == '/' &&
         std::none_of(target.begin(), target.end(), [](char c) {
           auto byte = static_cast<unsigned char>(c);
           return byte <= 0x20 || byte == 0x7f;
         });
}

template <class Body>
void fill_head(bhttp::request<Body>& head, const AppRequest& request, uint16_t port) {
  head.version(11);
  head.method_string(request.method);
  head.target(request.target);
  head.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : request.headers) head.insert(name, value);
}

// Sends `request` with its whole body in memory.
asio::awaitable<beast::error_code> write_buffered(beast::tcp_stream& stream, AppRequest& request,
                                                  uint16_t port) {
  bhttp::request<bhttp::string_body> head;
  fill_head(head, request, port);
  if (!request.body.empty() || (request.method != "GET" && request.method != "HEAD")) {
    head.content_length(request.body.size());
  }
  head.body() = std::move(request.body);
  auto [ec, written] = co_await bhttp::async_write(stream, head, kTuple);
  // Kept for sending once more on another connection.
  if (ec) request.body = std::move(head.body());
  co_return ec;
}

// Sends `request` with its body taken piece by piece from its source.
asio::awaitable<tavlo::Result<void>> write_streamed(beast::tcp_stream& stream,
                                                    const http::Watchdog& deadline,
                                                    AppRequest& request, uint16_t port) {
  bhttp::request<bhttp::buffer_body> head;
  fill_head(head, request, port);
  head.content_length(request.body_length);
  head.body().data = nullptr;
  head.body().more = true;
  bhttp::request_serializer<bhttp::buffer_body> serializer(head);
  auto [ec, written] = co_await bhttp::async_write_header(stream, serializer, kTuple);
  if (ec) co_return failure("sending the request to the app failed", ec, deadline.expired());

  // The source's pieces are gathered into writes of up to kPieceBytes.
  uint64_t sent = 0;
  std::string pending;
  while (sent < request.body_length) {
    auto piece = co_await request.body_source();
    if (!piece)
      co_return tavlo::Error{"the request body could not be read: " + piece.error().message};
    if (piece->empty()) co_return tavlo::Error{"the request body ended before its length"};
    if (piece->size() > request.body_length - sent) {
      co_return tavlo::Error{"the request body is longer than its length"};
    }
    sent += piece->size();
    if (pending.empty()) {
      pending = std::move(*piece);
    } else {
      pending += *piece;
    }
    if (pending.size() < kPieceBytes && sent < request.body_length) continue;
    head.body().data = pending.data();
    head.body().size = pending.size();
    auto [piece_ec, piece_written] = co_await bhttp::async_write(stream, serializer, kTuple);
    if (piece_ec && piece_ec != bhttp::error::need_buffer) {
      co_return failure("sending the request body to the app failed", piece_ec, deadline.expired());
    }
    pending.clear();
  }
  head.body().data = nullptr;
  head.body().size = 0;
  head.body().more = false;
  auto [end_ec, end_written] = co_await bhttp::async_write(stream, serializer, kTuple);
  if (end_ec) {
    co_return failure("sending the request body to the app failed", end_ec, deadline.expired());
  }
  co_return tavlo::Result<void>();
}

}  // namespace

class AppReply::Connection {
 public:
  explicit Connection(asio::any_io_executor executor)
      : stream(executor), deadline(executor, [this] {
          beast::error_code ignored;
          stream.socket().close(ignored);
        }) {
    // Beast reads at most the buffer's spare room at a time (512 bytes for a new buffer), so a
    // head would otherwise arrive in crumbs, each a trip through the runtime.
    buffer.reserve(kHeadBytes);
  }

  // A piece for the body's next bytes: no larger than what is left of a body of known length.
  std::size_t piece_size() {
    uint64_t rest = kPieceBytes;
    if (unread) {
      rest = *unread;
    } else if (auto remaining = parser.content_length_remaining()) {
      rest = *remaining;
    }
    return rest > 0 && rest < kPieceBytes ? std::size_t(rest) : kPieceBytes;
  }

  // The next piece of a body of known length, read straight from the socket (after what came
  // in with the head) into the piece, as large as the socket has at hand: the parser would take
  // it 64 KiB at a time and copy it once more.
  asio::awaitable<tavlo::Result<std::string>> read_counted() {
    if (*unread == 0) co_return end();
    std::string piece(piece_size(), '\0');
    std::size_t got = 0;
    if (buffer.size() > 0) {
      got = asio::buffer_copy(asio::buffer(piece), buffer.data());
      buffer.consume(got);
    } else {
      auto [ec, read] = co_await stream.async_read_some(asio::buffer(piece), kTuple);
      if (ec) {
        ended = true;
        co_return fail("reading the app's reply failed", ec);
      }
      got = read;
    }
    piece.resize(got);
    *unread -= got;
    co_return piece;
  }

  // The body has ended: the connection's last piece.
  std::string end() {
    ended = true;
    // Closed once the worker is done with what it has at hand, which is passing the reply on: the
    // close, with the app's side of the connection's end that the kernel runs in it, costs more
    // than reading the reply did.
    asio::post(stream.get_executor(), [socket = std::move(stream.socket())]() mutable {
      beast::error_code ignored;
      socket.close(ignored);
    });
    return std::string();
  }

  void limit(Deadline at) {
    if (at) {
      deadline.expires_at(*at);
    } else {
      deadline.expires_never();
    }
  }

  tavlo::Error fail(std::string_view what, const beast::error_code& ec) const {
    return failure(what, ec, deadline.expired());
  }

  beast::tcp_stream stream;
  // Stays at the end of the client's overall limit while the body is read.
  http::Watchdog deadline;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::buffer_body> parser;
  // What is left of a body of known length once its head is in; then read without the parser.
  std::optional<uint64_t> unread;
  bool ended = false;
};

std::optional<std::string_view> AppReply::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

asio::awaitable<tavlo::Result<std::string>> AppReply::read_some() {
  if (!connection || connection->ended) co_return std::string();
  Connection& c = *connection;
  if (c.unread) co_return co_await c.read_counted();
  std::string piece(c.piece_size(), '\0');
  while (!c.parser.is_done()) {
    c.parser.get().body().data = piece.data();
    c.parser.get().body().size = piece.size();
    auto [ec, read] = co_await bhttp::async_read_some(c.stream, c.buffer, c.parser, kTuple);
    if (ec && ec != bhttp::error::need_buffer) {
      c.ended = true;
      co_return c.fail("reading the app's reply failed", ec);
    }
    std::size_t got = piece.size() - c.parser.get().body().size;
    if (got > 0) {
      piece.resize(got);
      co_return piece;
    }
  }
  co_return c.end();
}

asio::awaitable<tavlo::Result<std::string>> AppReply::read_all() {
  std::string body;
  for (;;) {
    auto piece = co_await read_some();
    if (!piece) co_return piece.error();
    if (piece->empty()) co_return body;
    body += *piece;
  }
}

AppClient::AppClient()
    : AppClient(Limits{kRequestLimit, std::nullopt, kSpareIdle}, tavlo::loopback::kLocalApiPort) {}

AppClient::AppClient(Limits limits, uint16_t port) : limits_(limits), port_(port) {}

AppClient::AppClient(Limits limits, uint16_t port, Connector connect)
    : limits_(limits), port_(port), connect_(std::move(connect)) {}

struct AppClient::Attempt {
  tavlo::Result<AppReply> reply;
  // Failed where the app cannot have acted on the request, which may go on another connection.
  bool resendable = false;
};

asio::awaitable<tavlo::Result<AppReply>> AppClient::send(AppRequest request) const {
  if (!http::is_token(request.method)) co_return tavlo::Error{"the request method cannot be sent"};
  if (!is_sendable_target(request.target))
    co_return tavlo::Error{"the request target cannot be sent"};
  for (const auto& [name, value] : request.headers) {
    if (!http::is_token(name) || !http::is_valid_header_value(value)) {
      co_return tavlo::Error{"the request header " + name + " cannot be sent"};
    }
  }

  Deadline overall = after(limits_.overall);
  SpareConnections* spares = nullptr;
  if (request.spare && limits_.spare_idle > std::chrono::milliseconds::zero()) {
    spares = SpareConnections::of(co_await asio::this_coro::executor);
  }
  if (auto spare = spares ? spares->take(port_) : std::nullopt) {
    auto sent = co_await attempt(request, std::move(spare), overall, spares);
    if (sent.reply || !sent.resendable) co_return std::move(sent.reply);
  }
  co_return (co_await attempt(request, std::nullopt, overall, spares)).reply;
}

// Sends `request` on `spare`, or on a new connection when there is none. Once the request is out,
// starts opening the next spare in `refill`, and leaves `refill` empty.
asio::awaitable<AppClient::Attempt> AppClient::attempt(AppRequest& request,
                                                       std::optional<AppSocket> spare,
                                                       Deadline overall,
                                                       SpareConnections*& refill) const {
  auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<AppReply::Connection>(executor);
  auto& stream = connection->stream;
  bool on_spare = spare.has_value();
  if (spare) {
    stream.socket() = std::move(*spare);
  } else {
    connection->limit(earliest(overall, after(limits_.connect)));
    asio::ip::tcp::endpoint app(asio::ip::address_v4::loopback(), port_);
    if (auto connect_ec = co_await connect_to_app(stream.socket(), app, connect_))
      co_return Attempt{connection->fail("could not connect to the app", connect_ec)};
  }

  connection->limit(earliest(overall, after(request.head_limit)));
  if (request.body_source) {
    // Never sent twice: the source has given pieces that cannot be had again.
    auto written = co_await write_streamed(stream, connection->deadline, request, port_);
    if (!written) co_return Attempt{written.error()};
  } else if (auto ec = co_await write_buffered(stream, request, port_)) {
    // The app has not had the whole request, so it has acted on none of it.
    co_return Attempt{connection->fail("sending the request to the app failed", ec),
                      on_spare && !connection->deadline.expired()};
  }
  // Opened while the app works on the reply, so that the worker's wait for the reply covers the
  // connect's completion too: opened after the reply, it costs the worker a wake-up of its own.
  if (refill) {
    refill->refill(executor, port_, limits_.spare_idle, connect_);
    refill = nullptr;
  }
  auto& parser = connection->parser;
  parser.body_limit(boost::none);
  // A reply to HEAD announces a length but carries no body.
  parser.skip(request.method == "HEAD");
  auto [head_ec, head_read] =
      co_await bhttp::async_read_header(stream, connection->buffer, parser, kTuple);
  if (head_ec) {
    // The app closed the spare before answering; it may have read the request, so only a request
    // that changes nothing may go again.
    bool nothing_back = head_ec == bhttp::error::end_of_stream ||
                        (head_ec == asio::error::connection_reset && !parser.got_some());
    bool safe = request.method == "GET" || request.method == "HEAD";
    co_return Attempt{connection->fail("reading the app's reply failed", head_ec),
                      on_spare && safe && nothing_back && !request.body_source &&
                          !connection->deadline.expired()};
  }
  connection->limit(overall);
  if (!parser.is_done() && !parser.chunked() && parser.content_length()) {
    connection->unread = *parser.content_length();
  }

  AppReply reply;
  reply.status = parser.get().result_int();
  for (const auto& field : parser.get()) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.connection = std::move(connection);
  co_return Attempt{std::move(reply)};
}

const AppClient& file_client() {
  static const AppClient client(AppClient::Limits{std::nullopt, AppClient::kFileConnectLimit},
                                tavlo::loopback::kLocalApiPort);
  return client;
}

}  // namespace tavlod::app_link
