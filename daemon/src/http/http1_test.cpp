/*
 * Checks the HTTP/1.1 transport from the outside: a real server runs on a loopback port in a
 * background thread, and blocking clients talk to it over TCP. One shared router supplies the
 * handlers, most of them made to provoke a single transport behaviour, such as a body that fails
 * midway, a body nobody reads or a WebSocket echo. A test builds the server first, then its
 * clients, and judges by the parsed answers and by whether the connection stays open. The time
 * limit tests pass shortened ServeOptions; the fixture tests run with the defaults.
 */
#include "daemon/src/http/http1.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// A body of `total` bytes of a repeating pattern, given out in pieces of `piece` bytes; it fails
// instead of ending when `fail_after` bytes have gone out.
class PatternBody : public BodyStream {
 public:
  // Without `fail_after` the stream ends normally. With a total of 1'000'000, a piece of 10'000
  // and `fail_after` 50'000, five pieces go out and the sixth read returns the error.
  PatternBody(std::size_t total, std::size_t piece, std::optional<std::size_t> fail_after = {})
      : total_(total), piece_(piece), fail_after_(fail_after) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    if (fail_after_ && sent_ >= *fail_after_) co_return tavlo::Error{"source failed"};
    // Once `sent_` reaches `total_`, n is 0 and the empty string returned marks the end of the
    // body. The last piece may be shorter than `piece_`.
    std::size_t n = std::min(piece_, total_ - sent_);
    std::string out = pattern(sent_, n);
    sent_ += n;
    co_return out;
  }
  // The letter depends only on the position in the whole body, so a piece can be checked without
  // its predecessors: pattern(26, 3) is "abc" again. A lost, repeated or reordered piece shows up
  // unless it shifts the text by a multiple of 26.
  static std::string pattern(std::size_t offset, std::size_t n) {
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i) out[i] = char('a' + (offset + i) % 26);
    return out;
  }

 private:
  std::size_t total_, piece_, sent_ = 0;
  std::optional<std::size_t> fail_after_;
};

// Serves `router` over plain HTTP/1.1 on a port of its own, on a background thread.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. The acceptor is already bound and listening when the
  // constructor returns, so a client may connect before the background thread has reached its
  // first accept.
  explicit TestServer(std::shared_ptr<Router> router, ServeOptions options = {})
      : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    // The coroutine takes both arguments by value because it outlives this constructor; a
    // reference to either would dangle.
    asio::co_spawn(io_, accept(std::move(router), options), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TestServer() {
    // Stopping abandons the connections still being served instead of waiting for them. The join
    // must follow before any member goes: the thread still uses `io_`, and destroying a joinable
    // std::thread ends the process.
    io_.stop();
    thread_.join();
  }
  uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept(std::shared_ptr<Router> router, ServeOptions options) {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      // Each connection gets a coroutine of its own, so a slow one does not hold up the next
      // accept. They share the one thread that runs `io_`, and hold copies of the router pointer
      // and the options.
      asio::co_spawn(io_, serve_http1(std::move(socket), router, options), asio::detached);
    }
  }
  // Declared before the acceptor, which is built from it and must be destroyed before it.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

// A blocking client with one connection, kept across requests so that a test can see whether the
// server left it usable. It can send well-formed requests or raw bytes.
class Client {
 public:
  explicit Client(uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    timeval timeout{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  void send_raw(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
  bhttp::response<bhttp::string_body> read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    // An answer to HEAD declares a length but carries no body. Without the skip the parser would
    // wait for bytes that never come.
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }
  bhttp::response<bhttp::string_body> request(std::string method, std::string target,
                                              std::string body = "", bool phone = false) {
    bhttp::request<bhttp::string_body> out{bhttp::string_to_verb(method), target, 11};
    out.set(bhttp::field::host, "127.0.0.1");
    // This header is what the router's layer takes as the mark of a paired phone.
    if (phone) out.set("x-phone", "1");
    if (!body.empty()) {
      out.body() = std::move(body);
      // Sets Content-Length from the body. A request with an empty body goes out without that
      // header.
      out.prepare_payload();
    }
    bhttp::write(socket_, out);
    return read(method == "HEAD");
  }
  // Whether the server has closed the connection (reads end of stream).
  bool closed() {
    // Blocks until the server closes or sends something. It reads from the socket directly, past
    // `buffer_`, so the expected answer must have been read first; a byte of any further answer
    // makes the result false. A reset counts as closed too, as a close with unread input can
    // arrive as one.
    beast::error_code ec;
    char byte;
    socket_.read_some(asio::buffer(&byte, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  // Kept between reads, because reading one answer may already pull in bytes of the next.
  beast::flat_buffer buffer_;
};

// Builds a fresh router for each server. The tests depend on the exact texts, sizes and limits set
// here, so a change to a handler has to be matched in the tests that call it.
std::shared_ptr<Router> transport_router() {
  auto router = std::make_shared<Router>();
  router
      ->route("GET", "/stream",
              [](Request& request) -> asio::awaitable<Response> {
                Response response;
                // The byte count must be the first query pair: "size=30000&sized" gives "30000",
                // which serves both as the body's size and as the content-length value.
                auto size = parse_query(request.query).at(0).second;
                response.body_stream = std::make_shared<PatternBody>(std::stoul(size), 10'000);
                if (request.query.find("sized") != std::string::npos) {
                  response.headers.add("content-length", size);
                }
                co_return response;
              })
      .route("GET", "/broken",
             [](Request&) -> asio::awaitable<Response> {
               Response response;
               response.body_stream = std::make_shared<PatternBody>(1'000'000, 10'000, 50'000);
               co_return response;
             })
      .route("GET", "/text",
             [](Request&) -> asio::awaitable<Response> {
               auto response = text_response(200, "twelve bytes");
               // Written out as it stands, this value would end its own line and start a second
               // header, x-injected.
               response.headers.add("x-split", "a\r\nx-injected: 1");
               co_return response;
             })
      .route("POST", "/count",
             [](Request& request) -> asio::awaitable<Response> {
               std::size_t total = 0, largest = 0;
               bool intact = true;
               for (;;) {
                 auto piece = co_await request.body_stream->read();
                 if (!piece) co_return text_response(400, piece.error().message);
                 if (piece->empty()) break;
                 // The comparison uses `total` as the offset of this piece, so it has to come
                 // before `total` grows.
                 intact = intact && *piece == PatternBody::pattern(total, piece->size());
                 total += piece->size();
                 largest = std::max(largest, piece->size());
               }
               co_return text_response(200, std::to_string(total) + " " + std::to_string(largest) +
                                                (intact ? " intact" : " damaged"));
             })
      .route("POST", "/ignore",
             [](Request&) -> asio::awaitable<Response> { co_return text_response(200, "ignored"); })
      .route("POST", "/refuse",
             [](Request&) -> asio::awaitable<Response> {
               co_return text_response(403, "not for you");
             })
      // Answers after `ms` milliseconds of work.
      .route("GET", "/slow",
             [](Request& request) -> asio::awaitable<Response> {
               // Waits on a timer rather than sleeping, since a sleep would block the single
               // thread that serves all the server's connections.
               asio::steady_timer work(co_await asio::this_coro::executor,
                                       std::chrono::milliseconds(std::stoul(request.query)));
               co_await work.async_wait(asio::use_awaitable);
               co_return text_response(200, "done");
             })

      .route(
          "POST", "/small",
          [](Request& request) -> asio::awaitable<Response> {
            // The body is read whole here, unlike in /count. The route's limit is 100 bytes, so a
            // declared 101 is answered 413 while 5 pass.
            co_return text_response(200, request.body);
          },
          RouteOptions{100})
      // Reads messages of at most 1 KiB until the connection ends.
      .route("GET", "/ws-small",
             [](Request& request) -> asio::awaitable<Response> {
               if (auto rejection = websocket_rejection(request)) co_return std::move(*rejection);
               co_return websocket_upgrade([](WebSocket& socket) -> asio::awaitable<void> {
                 socket.set_max_message_size(1024);
                 for (;;) {
                   auto message = co_await socket.read();
                   // A failed read just ends the handler. The close message with status 1009 that
                   // the flood test sees is not sent from here.
                   if (!message) co_return;
                 }
               });
             })
      .route("GET", "/ws", [](Request& request) -> asio::awaitable<Response> {
        if (auto rejection = websocket_rejection(request)) co_return std::move(*rejection);
        // The session runs after the route's handler has returned its response, so the lambda
        // captures nothing, in particular not `request`.
        co_return websocket_upgrade([](WebSocket& socket) -> asio::awaitable<void> {
          for (;;) {
            auto message = co_await socket.read();
            if (!message) co_return;
            // Only "bye" leads to the close below; a failed read or write returns without it. The
            // text alone is compared, so a binary "bye" works as well.
            if (message->data == "bye") break;
            auto sent = co_await socket.write(message->kind, "echo " + message->data);
            if (!sent) co_return;
          }
          co_await socket.close();
        });
      });
  // A request that says "x-phone" counts as a paired phone's.
  router->layer([](Request& request, const Handler& next) -> asio::awaitable<Response> {
    Response response = co_await next(request);
    // Set after the handler has run, so the mark is only there once the router's answer is. It is
    // set per request: one without the header is marked false even on a phone's connection.
    request.authenticated = request.headers.contains("x-phone");
    co_return response;
  });
  return router;
}

class Http1Transport : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each test has its own server and
  // port.
  TestServer server_{transport_router()};
};

TEST(Http1FirstRequest, ClosesAConnectionWithoutACompleteHeadInTimeAndKeepsOneThatAsked) {
  ServeOptions options;
  options.first_request = std::chrono::milliseconds(200);
  TestServer server(transport_router(), options);
  // Sends no phone header, so after its answer this connection falls under the unauthenticated
  // idle limit, still the default 10 seconds, and no longer under the 200 ms for the first
  // request.
  Client asked(server.port());
  EXPECT_EQ(asked.request("GET", "/text").result_int(), 200);
  Client silent(server.port());
  Client unfinished(server.port());
  // The blank line that would end the head is missing, so sending some bytes does not satisfy the
  // limit.
  unfinished.send_raw("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  EXPECT_TRUE(silent.closed());
  EXPECT_TRUE(unfinished.closed());
  // The limit has passed for the first connection too; after its first request it idles freely.
  EXPECT_EQ(asked.request("GET", "/text").result_int(), 200);
}

TEST(Http1Idle, AStrangersConnectionIdlesOutLongBeforeAPhones) {
  ServeOptions options;
  options.unauthenticated_idle = std::chrono::milliseconds(300);
  TestServer server(transport_router(), options);
  Client stranger(server.port());
  Client phone(server.port());
  EXPECT_EQ(stranger.request("GET", "/text").result_int(), 200);
  EXPECT_EQ(phone.request("GET", "/text", "", true).result_int(), 200);
  // Doubles as the wait: the call returns when the server gives the stranger up, so the test needs
  // no sleep.
  EXPECT_TRUE(stranger.closed());
  // The stranger's limit has passed for the phone's connection too; it keeps the phone's.
  EXPECT_EQ(phone.request("GET", "/text").body(), "twelve bytes");
}

TEST(Http1Crowded, NearlyFullAStrangerIsAnsweredAndPartedWithWhileAPhoneStays) {
  ServeOptions options;
  options.crowded = [] { return true; };
  TestServer server(transport_router(), options);
  Client stranger(server.port());
  auto answered = stranger.request("GET", "/text");
  EXPECT_EQ(answered.body(), "twelve bytes");
  EXPECT_FALSE(answered.keep_alive());
  EXPECT_TRUE(stranger.closed());

  Client phone(server.port());
  auto first = phone.request("GET", "/text", "", true);
  EXPECT_TRUE(first.keep_alive());
  // Goes without the phone header: the first request has already authenticated the connection, and
  // that lasts.
  EXPECT_EQ(phone.request("GET", "/text").body(), "twelve bytes");
}

// A handler's own work is not cut short by the time the connection gives for a request's head.
TEST(Http1FirstRequest, AHandlerSlowerThanTheLimitStillAnswers) {
  ServeOptions options;
  // Both limits are 100 ms against 500 ms of work. The first request would trip over this one and
  // the second over the idle limit, if either kept running while a handler works.
  options.first_request = std::chrono::milliseconds(100);
  options.unauthenticated_idle = std::chrono::milliseconds(100);
  TestServer server(transport_router(), options);
  Client client(server.port());
  EXPECT_EQ(client.request("GET", "/slow?500").body(), "done");
  EXPECT_EQ(client.request("GET", "/slow?500").body(), "done");
}

TEST_F(Http1Transport, StreamsResponsesChunkedOrWithTheirLength) {
  Client client(server_.port());
  auto chunked = client.request("GET", "/stream?size=1000000");
  EXPECT_EQ(chunked.result_int(), 200u);
  EXPECT_TRUE(chunked.chunked());
  EXPECT_EQ(chunked.body(), PatternBody::pattern(0, 1'000'000));
  // Reusing the connection also shows that the chunked body before it ended where the client
  // expected.
  auto sized = client.request("GET", "/stream?size=30000&sized");
  EXPECT_FALSE(sized.chunked());
  EXPECT_EQ(sized[bhttp::field::content_length], "30000");
  EXPECT_EQ(sized.body(), PatternBody::pattern(0, 30'000));
}

TEST_F(Http1Transport, CutsTheConnectionWhenAStreamedBodyFails) {
  Client client(server_.port());
  client.send_raw("GET /broken HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection ends inside the chunked body: neither a whole body nor a stalled one.
  try {
    client.read();
    ADD_FAILURE() << "a failed body was sent as a whole one";
  } catch (const boost::system::system_error& e) {
    // partial_message means the stream ended before the closing chunk, which is how a client tells
    // a failed body from a complete one.
    EXPECT_EQ(e.code(), bhttp::error::partial_message) << e.code().message();
  }
}

TEST_F(Http1Transport, HandsRequestBodiesOverInPieces) {
  Client client(server_.port());
  auto reply = client.request("POST", "/count", PatternBody::pattern(0, 5'000'000));
  // The reply gives the total, the largest piece and the pattern check. No piece exceeds 65'536
  // bytes, so the 5'000'000 bytes took at least 77 reads.
  EXPECT_EQ(reply.body(), "5000000 65536 intact");
}

TEST_F(Http1Transport, AnswersHeadWithoutTheBodyAndKeepsTheConnection) {
  Client client(server_.port());
  // No HEAD route is registered; the GET route answers. The length is still that of "twelve
  // bytes", and the GET that follows would fail to parse if the body had been sent after all.
  auto head = client.request("HEAD", "/text");
  EXPECT_EQ(head.result_int(), 200u);
  EXPECT_EQ(head[bhttp::field::content_length], "12");
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(client.request("GET", "/text").body(), "twelve bytes");
}

TEST_F(Http1Transport, DropsHeaderValuesThatWouldSplitTheResponse) {
  Client client(server_.port());
  auto reply = client.request("GET", "/text");
  // The whole header is dropped, not cut at the line break, so x-split is missing as well.
  EXPECT_EQ(reply.count("x-split"), 0u);
  EXPECT_EQ(reply.count("x-injected"), 0u);
}

TEST_F(Http1Transport, DrainsAnUnreadBodyBeforeTheNextRequest) {
  Client client(server_.port());
  // The handler returns without touching the body. Whatever the server left of the 200'000 bytes
  // would be parsed as the head of the next request.
  EXPECT_EQ(client.request("POST", "/ignore", std::string(200'000, 'x')).body(), "ignored");
  EXPECT_EQ(client.request("GET", "/text").body(), "twelve bytes");
}

TEST_F(Http1Transport, AnswersARefusalBeforeTheBodyItDeclaresAndGoesOnAfterIt) {
  Client client(server_.port());
  client.send_raw("POST /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n");
  // Reads the answer before any of the ten declared bytes is sent, so a server that waited for the
  // body first would hang here.
  auto refused = client.read();
  EXPECT_EQ(refused.result_int(), 403u);
  EXPECT_EQ(refused.body(), "not for you");
  EXPECT_TRUE(refused.keep_alive());
  // The connection was kept, so the declared bytes are still owed; the server has to discard
  // exactly these ten to find the next request.
  client.send_raw("0123456789");
  EXPECT_EQ(client.request("GET", "/text").body(), "twelve bytes");
}

TEST_F(Http1Transport, HonoursExpectContinue) {
  Client refused(server_.port());
  refused.send_raw(
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n"
      "Expect: 100-continue\r\n\r\n");
  auto too_large = refused.read();
  EXPECT_EQ(too_large.result_int(), 413u);
  EXPECT_FALSE(too_large.keep_alive());
  // The final 413 comes in place of the interim answer, and the client never sends its 101 bytes,
  // so the connection cannot go on to another request.
  EXPECT_TRUE(refused.closed());

  Client accepted(server_.port());
  accepted.send_raw(
      "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The interim answer is exactly 25 bytes long. It is read raw because `read` would take it for
  // the final answer, and reading no more than that leaves the real one for the parser.
  std::string interim(25, '\0');
  asio::read(accepted.socket(), asio::buffer(interim));
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  accepted.send_raw("hello");
  EXPECT_EQ(accepted.read().body(), "hello");
}

TEST_F(Http1Transport, AnswersWhatItWillNotServeAtOnce) {
  struct Case {
    std::string request;
    unsigned status;
    std::string body;
    bool closes;
  };
  // After each, a request that would be served if the connection went on.
  const std::string next = "GET /text HTTP/1.1\r\nHost: x\r\n\r\n";
  // Each case runs on a connection of its own, as several of them end it. The 400 answers have
  // empty bodies, while 413 and 501 carry a JSON error.
  for (const auto& c : std::vector<Case>{
           {"NOT A REQUEST\r\n\r\n", 400, "", true},
           // A body whose end cannot be found is not read as none, and what follows is not
           // served as the next request.
           {"POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + next, 400, "",
            true},
           {"POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next,
            400, "", true},
           {"POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
            "Transfer-Encoding: gzip\r\n\r\n" +
                next,
            400, "", true},
           // A body declared over the route's limit is refused before it is sent, without
           // waiting for it.
           {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 101\r\n\r\n", 413,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})", true},
           {"POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" +
                std::string(100'000, 'x'),
            413, R"({"error":"Failed to buffer the request body: length limit exceeded"})", true},
           // Methods are case-sensitive: one no route has is refused, on any path.
           {"get /text HTTP/1.1\r\nHost: x\r\n\r\n", 501, R"({"error":"unknown method"})", false},
           {"PATCH /nowhere HTTP/1.1\r\nHost: x\r\n\r\n", 501, R"({"error":"unknown method"})",
            false},
       }) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    Client client(server_.port());
    client.send_raw(c.request);
    auto reply = client.read();
    EXPECT_EQ(reply.result_int(), c.status);
    EXPECT_EQ(reply.body(), c.body);
    if (c.closes) {
      EXPECT_FALSE(reply.keep_alive());
      // Where a valid request followed the refused one, serving it would put an answer on the wire
      // and `closed` would read a byte of that instead of the end.
      EXPECT_TRUE(client.closed());
    } else {
      EXPECT_EQ(client.request("GET", "/text").body(), "twelve bytes");
    }
  }
}

TEST_F(Http1Transport, HandsAnUpgradedConnectionToTheWebSocketSession) {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), server_.port()));
  beast::websocket::response_type handshake;
  ws.handshake(handshake, "127.0.0.1", "/ws");
  EXPECT_EQ(handshake.result_int(), 101u);

  beast::flat_buffer buffer;
  ws.text(true);
  ws.write(asio::buffer(std::string("hi")));
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "echo hi");
  // Reading appends to the buffer, so the first echo has to be cleared before the second is
  // compared.
  buffer.clear();
  ws.binary(true);
  // The explicit length keeps the zero byte, at which a plain string literal would end. The echo
  // is 7 bytes: five of "echo " and these two.
  ws.write(asio::buffer(std::string("\x00\x01", 2)));
  ws.read(buffer);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("echo \x00\x01", 7));

  ws.write(asio::buffer(std::string("bye")));
  beast::error_code ec;
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  // The server's close message carries no status code, which Beast reports as `none`.
  EXPECT_EQ(ws.reason().code, beast::websocket::close_code::none);
}

// A message of empty frames never reaches a size limit that counts payload; its framing does.
TEST_F(Http1Transport, EndsAWebSocketMessageOfEndlessEmptyFramesAsTooBig) {
  Client client(server_.port());
  client.send_raw(
      "GET /ws-small HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  bhttp::response_parser<bhttp::empty_body> upgraded;
  upgraded.skip(true);
  beast::flat_buffer buffer;
  bhttp::read_header(client.socket(), buffer, upgraded);
  ASSERT_EQ(upgraded.get().result_int(), 101u);
  // A text frame without FIN, then empty continuations: masked, with a zero key.
  std::string flood("\x01\x80\0\0\0\0", 6);
  // Each frame is 6 bytes, two of header and four of mask, so the 100'001 frames make 600'006
  // bytes with no payload at all, against a message limit of 1'024.
  for (int i = 0; i < 100'000; ++i) flood.append("\x00\x80\0\0\0\0", 6);
  beast::error_code ec;
  // An error is expected and ignored here, as the server may close while the flood is still being
  // sent.
  asio::write(client.socket(), asio::buffer(flood), ec);
  // Reading the head may have pulled in bytes that follow it. They belong to the WebSocket stream
  // and count as received.
  std::string received = beast::buffers_to_string(buffer.data());
  char piece[4096];
  // Reads until the connection ends, by a close or a reset. The total must be one unmasked close
  // frame: 0x88, a payload length of 2, then 0x03f1, which is 1009.
  for (;;) {
    std::size_t n = client.socket().read_some(asio::buffer(piece), ec);
    if (ec) break;
    received.append(piece, n);
  }
  // A close message of status 1009, the connection's last words.
  EXPECT_EQ(received, std::string("\x88\x02\x03\xf1", 4));
}

TEST_F(Http1Transport, RefusesAnUpgradeThatFailsTheWebSocketTests) {
  Client client(server_.port());
  // The version header is the one left out, so the refusal comes as an ordinary HTTP answer
  // instead of a 101.
  client.send_raw(
      "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto reply = client.read();
  EXPECT_EQ(reply.result_int(), 400u);
  EXPECT_EQ(reply.body(), "`Sec-WebSocket-Version` header did not include '13'");
}

}  // namespace
}  // namespace tavlod::http
