/*
 * A small HTTP server on the loopback address that plays the app for tests. One background thread
 * runs all connections as coroutines, while the test's thread sets routes and reads the records
 * under a mutex. Each connection carries one request: `serve` reads it whole, `answer` checks the
 * access code and picks the handler, the request is recorded and waiting tests are woken, and only
 * then is the reply sent, perhaps late, in pieces or cut short. Handlers run on the server's
 * thread, so one that blocks holds up every connection.
 */
#include "tests/fake_app/fake_app.h"

#include <atomic>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/encoding.h"

namespace tavlo::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;

namespace {

// Makes each awaited call return its error as a value instead of throwing, so a dropped connection
// just ends its coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// The message goes in unescaped, so it must hold no quotes or backslashes.
std::string json_error(std::string_view message) {
  return std::string(R"({"error":")") + std::string(message) + "\"}";
}

FakeReply error_reply(int status, std::string_view message) {
  FakeReply reply;
  reply.status = status;
  reply.body = json_error(message);
  return reply;
}

// `length` is the length to announce, passed separately because the body sent may be shorter or
// left out.
std::string reply_head(const FakeReply& reply, uint64_t length) {
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                     std::string(bhttp::obsolete_reason(bhttp::status(reply.status))) + "\r\n";
  if (!reply.content_type.empty()) head += "Content-Type: " + reply.content_type + "\r\n";
  head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "X-Served-By: Tavlo\r\nConnection: close\r\n";
  for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
  return head + "\r\n";
}

}  // namespace

// Ignores case and returns the first match; nullopt tells a missing header from an empty one.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (beast::iequals(field, name)) return value;
  }
  return std::nullopt;
}

class FakeApp::Server {
 public:
  // The socket already listens when the constructor returns, so a client can connect at once. Port
  // 0 lets the system pick a free one, which port() then reports. accept() is queued before the
  // thread starts, as run() would return at once with no work.
  Server(std::string access_code, uint16_t port)
      : access_code_(std::move(access_code)), acceptor_(context_) {
    tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(context_, accept(), asio::detached);
    thread_ = std::thread([this] { context_.run(); });
  }

  // Stopping abandons delayed and half-sent replies. The join comes before the members the thread
  // uses are destroyed.
  ~Server() {
    context_.stop();
    thread_.join();
  }

  uint16_t port() const { return acceptor_.local_endpoint().port(); }

  // A second route for the same method and path replaces the first.
  void route(std::string method, std::string path, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    routes_[{std::move(method), std::move(path)}] = std::move(handler);
  }

  void discard_bodies(bool on) { discard_bodies_ = on; }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Counts all requests recorded so far, refused ones included, and returns false when the time
  // runs out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, wait, [&] { return requests_.size() >= count; });
  }

  std::size_t replies_finished() const {
    std::lock_guard lock(mutex_);
    return replies_finished_;
  }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(context_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    beast::flat_buffer buffer;
    buffer.reserve(64 * 1024);  // beast reads at most the spare room at a time
    bhttp::request_parser<bhttp::buffer_body> parser;
    // Lifts Beast's default limit on request bodies, so that large uploads get through.
    parser.body_limit(boost::none);
    auto [ec, read] = co_await bhttp::async_read_header(socket, buffer, parser, kTuple);
    if (ec) co_return;

    const auto& message = parser.get();
    FakeRequest request;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    // Routes match the decoded path without its query: /api/maintenance?refresh is looked up as
    // /api/maintenance. Without a '?', find gives npos and the whole target stays.
    request.path = tavlo::percent_decode(request.target.substr(0, request.target.find('?')));
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // Read once per request, so a switch in the middle of a body cannot keep only part of it.
    bool keep = !discard_bodies_;
    request.body_is_pattern = true;
    std::string piece(64 * 1024, '\0');
    while (!parser.is_done()) {
      // The parser moves these as it fills the piece, so they are set again for each read.
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [body_ec, n] = co_await bhttp::async_read(socket, buffer, parser, kTuple);
      // need_buffer only means that the piece is full. Any other error ends the connection, and
      // the request is never recorded.
      if (body_ec && body_ec != bhttp::error::need_buffer) co_return;
      // The size left is the unused room: 65536 less 65036 left means 500 bytes came.
      std::size_t got = piece.size() - parser.get().body().size;
      // The offset counts from the start of the body, so the pattern must run on across pieces. An
      // empty body counts as matching.
      for (std::size_t i = 0; i < got && request.body_is_pattern; ++i) {
        request.body_is_pattern = piece[i] == fake_body_byte(request.body_length + i);
      }
      request.body_length += got;
      if (keep) request.body.append(piece.data(), got);
    }

    FakeReply reply = answer(request);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    arrived_.notify_all();

    asio::steady_timer timer(context_);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(kTuple);
    }
    bool streamed = reply.stream_length > 0;
    uint64_t length = streamed ? reply.stream_length : reply.body.size();
    // A reply to HEAD announces the length of the body it leaves out.
    uint64_t body_length = request.method == "HEAD" ? 0 : length;
    // With a body of 100 bytes and a cut at 40, the head announces 100 but 40 are sent before the
    // close. A cut beyond the end changes nothing.
    uint64_t send_length = std::min(body_length, reply.cut_body_at.value_or(body_length));
    if (!co_await write(socket, reply_head(reply, length))) co_return;

    if (!streamed) {
      if (!co_await write(socket, std::string_view(reply.body).substr(0, send_length))) co_return;
    } else {
      // The body repeats every 26 bytes: each piece is a slice of one run of the pattern a piece
      // and a period long, so that the stand-in sends as fast as the code it feeds can take.
      std::string pattern;
      // The slice starts at most 25 bytes in, so the extra 26 always leave a full piece. After 30
      // bytes sent it starts at 4, where the pattern is the same as at 30.
      for (uint64_t i = 0; i < reply.stream_piece + 26; ++i) pattern += fake_body_byte(i);
      for (uint64_t sent = 0; sent < send_length;) {
        auto size = std::min(send_length - sent, uint64_t(reply.stream_piece));
        if (!co_await write(socket, std::string_view(pattern).substr(sent % 26, size))) co_return;
        sent += size;
        if (sent < send_length && reply.stream_interval.count() > 0) {
          timer.expires_after(reply.stream_interval);
          co_await timer.async_wait(kTuple);
        }
      }
    }
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    // A cut reply is not counted. A counted one was handed to the socket, which does not prove
    // that the client read it.
    if (send_length == body_length) {
      std::lock_guard lock(mutex_);
      ++replies_finished_;
    }
  }

  // The code is checked before the route, so an unknown path with a wrong code gives 403, not 404.
  // An empty code never passes.
  FakeReply answer(const FakeRequest& request) {
    auto code = request.header(loopback::kAccessCodeHeader);
    if (!code || code->empty() || *code != access_code_) return error_reply(403, "forbidden");
    FakeHandler handler;
    {
      std::lock_guard lock(mutex_);
      auto it = routes_.find({request.method, request.path});
      if (it == routes_.end()) return error_reply(404, "not found");
      handler = it->second;
    }
    return handler(request);
  }

  // `bytes` is only a view: the caller's text must live until the write is awaited. A temporary in
  // the awaiting expression does.
  asio::awaitable<bool> write(tcp::socket& socket, std::string_view bytes) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(bytes), kTuple);
    co_return !ec;
  }

  const std::string access_code_;
  asio::io_context context_;
  tcp::acceptor acceptor_;
  std::thread thread_;

  std::atomic<bool> discard_bodies_{false};
  // Guards the routes, the requests and the count of finished replies; mutable so that the const
  // readers can lock it.
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes_;
  std::vector<FakeRequest> requests_;
  std::size_t replies_finished_ = 0;
};

FakeApp::FakeApp(std::string access_code, uint16_t port)
    : server_(std::make_unique<Server>(std::move(access_code), port)) {}

// Defined here because the unique_ptr can only delete Server where its class is complete.
FakeApp::~FakeApp() = default;

uint16_t FakeApp::port() const {
  return server_->port();
}

void FakeApp::route(std::string method, std::string path, FakeHandler handler) {
  server_->route(std::move(method), std::move(path), std::move(handler));
}

void FakeApp::discard_bodies(bool on) {
  server_->discard_bodies(on);
}

// The handler keeps its own copy of the reply and gives the same one to each request.
void FakeApp::route(std::string method, std::string path, FakeReply reply) {
  route(std::move(method), std::move(path), [reply](const FakeRequest&) { return reply; });
}

std::vector<FakeRequest> FakeApp::requests() const {
  return server_->requests();
}

bool FakeApp::wait_for_requests(std::size_t count, std::chrono::milliseconds wait) const {
  return server_->wait_for_requests(count, wait);
}

std::size_t FakeApp::replies_finished() const {
  return server_->replies_finished();
}

}  // namespace tavlo::testing
