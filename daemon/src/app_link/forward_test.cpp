/*
 * Checks what crosses between phone and app in each direction, against a fake app on a loopback
 * port. The fixture sends a phone request through the fallback handler, runs it to its end and
 * collects the response; the tests then compare that response with the route's prepared reply, and
 * the request the app recorded with the one the phone sent. Failures are also counted as warnings
 * in a captured log, which tells an app that did not answer from one that answered with an error
 * status. Streamed replies are tested apart from the fixture, since their timing matters too.
 */
#include "daemon/src/app_link/forward.h"

#include <deque>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/src/core/log.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "tests/fake_app/fake_app.h"

namespace tavlod::app_link {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::FakeApp;
using tavlo::testing::FakeReply;

constexpr const char* kCode = "access-code-for-the-forwarding-tests";
// Written out in full instead of built from `kMacNotAnswering`, so that a change of the sentence
// the phone sees fails here.
constexpr const char* kNotAnswering =
    R"({"error":"Tavlo on the Mac isn't answering. Open it from Applications."})";

// A phone's request body arriving in the given pieces.
class PiecesBody : public http::BodyStream {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(pieces.begin(), pieces.end()) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    // An empty string means the end of the body, so an empty piece in the list would end it early.
    if (pieces_.empty()) co_return std::string();
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    // This piece is a marker and not data: it makes the read fail, as a connection lost in the
    // middle of a body would.
    if (piece == "<broken>") co_return tavlo::Error{"connection reset"};
    co_return piece;
  }

 private:
  std::deque<std::string> pieces_;
};

// Everything of a response, with a streamed body read to its end.
struct Received {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  // The size of each piece read from a stream, in order; stays empty for a response with a
  // buffered body.
  std::vector<std::size_t> pieces;
};

// Reads a streamed body to its end; call it on the executor the body's connection belongs to.
asio::awaitable<Received> receive_async(http::Response response) {
  Received received{response.status, response.headers, response.body, {}};
  // A buffered response has no stream and skips the loop. A failed read ends it just as the normal
  // end does, so a body cut short shows only in its size or content.
  while (response.body_stream) {
    auto piece = co_await response.body_stream->read();
    if (!piece || piece->empty()) break;
    received.pieces.push_back(piece->size());
    received.body += *piece;
  }
  co_return received;
}

Received receive(http::Response response) {
  return testing::run_to_end(receive_async(std::move(response)));
}

// Port 0 lets the system pick a free port. The acceptor closes on return, so a connection to that
// port is refused.
uint16_t closed_port() {
  asio::io_context context;
  asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
  return acceptor.local_endpoint().port();
}

class Forwarding : public ::testing::Test {
 protected:
  // The handler shares `link_` and does not copy it, so a test can replace the access code or the
  // client later and the next forwarded request uses the new one.
  void SetUp() override {
    link_->access_code = kCode;
    link_->client = AppClient({10s, std::nullopt}, app_.port());
    core::log::install_for_testing(&log_);
    fallback_ = forward_to_mac(link_);
  }
  void TearDown() override { core::log::install_for_testing(nullptr); }

  // Runs the handler to its end before it reads the response, so the local `request`, which the
  // handler takes by reference, is still alive throughout.
  Received forward(std::string method, std::string target, http::Headers headers = {},
                   std::vector<std::string> body = {}) {
    http::Request request;
    request.method = std::move(method);
    request.target = target;
    // The handler checks `path` but forwards `target`, so both must be filled in, as for a request
    // from the network.
    http::split_target(target, request.path, request.query);
    request.headers = std::move(headers);
    request.body_stream = std::make_shared<PiecesBody>(std::move(body));
    return receive(testing::run_to_end(fallback_(request)));
  }

  int warnings() const {
    int count = 0;
    std::istringstream lines(log_.str());
    for (std::string line; std::getline(lines, line);) {
      // The comparison adds 1 for a matching line and 0 for another, so the result is the number
      // of failures logged.
      count += line.find(" WARN proxy to the Mac failed: ") != std::string::npos;
    }
    return count;
  }

  FakeApp app_{kCode, 0};
  // Not const here, though the handler sees it as const; this is what lets the tests change it
  // between requests.
  std::shared_ptr<AppLink> link_ = std::make_shared<AppLink>();
  http::Handler fallback_;
  std::ostringstream log_;
};

TEST_F(Forwarding, SendsThePhonesRequestWithTheCodeAndRelaysTheAppsReply) {
  FakeReply reply;
  reply.status = 202;
  reply.content_type = "application/json; charset=utf-8";
  // Covers each rule of the copy: "x-" headers and `ETag` pass whatever their case,
  // `Cache-Control` and `Set-Cookie` stop here, and of the repeated name the last value remains.
  reply.headers = {{"X-Window-Count", "3"}, {"ETag", "\"w1\""},    {"Cache-Control", "max-age=60"},
                   {"Set-Cookie", "a=b"},   {"X-Repeat", "first"}, {"X-Repeat", "last"}};
  reply.body = R"({"windows":[]})";
  app_.route("POST", "/api/windows/list", reply);

  http::Headers headers;
  headers.add("authorization", "Bearer secret-token");
  headers.add("x-elevation", "elevation-token");
  headers.add("content-type", "application/json");
  headers.add("if-none-match", "\"w0\"");
  headers.add("range", "bytes=0-1");
  headers.add("accept", "text/html");
  headers.add("cookie", "c=d");
  // The body comes in two pieces, `{"all"` and `:true}`, which must reach the app joined as
  // `{"all":true}`.
  auto received =
      forward("POST", "/api/windows/list?x=1&q=a%20b", headers, {R"({"all")", R"(:true})"});

  EXPECT_EQ(received.status, 202u);
  EXPECT_EQ(received.body, R"({"windows":[]})");
  EXPECT_EQ(received.headers.get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(received.headers.get("x-window-count"), "3");
  EXPECT_EQ(received.headers.get("etag"), "\"w1\"");
  // Not among the headers set above: the fake app adds it itself, and it passes as an "x-" header.
  EXPECT_EQ(received.headers.get("x-served-by"), "Tavlo");
  EXPECT_EQ(received.headers.get("x-repeat"), "last");
  EXPECT_FALSE(received.headers.contains("cache-control"));
  EXPECT_FALSE(received.headers.contains("set-cookie"));
  EXPECT_FALSE(received.headers.contains("connection"));

  auto requests = app_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/windows/list?x=1&q=a%20b");
  EXPECT_EQ(seen.body, R"({"all":true})");
  EXPECT_EQ(seen.header("x-access-code"), kCode);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  EXPECT_EQ(seen.header("if-none-match"), "\"w0\"");
  // The phone's own credentials stay with the daemon. "x-elevation" shows that the pass for "x-"
  // names holds only for replies, not for requests.
  for (const char* withheld : {"authorization", "x-elevation", "range", "accept", "cookie"}) {
    EXPECT_FALSE(seen.header(withheld)) << withheld;
  }
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Forwarding, RelaysTheAppsOwnAnswersUnchanged) {
  FakeReply not_modified;
  not_modified.status = 304;
  not_modified.content_type = "";
  not_modified.headers = {{"ETag", "\"w1\""}};
  app_.route("GET", "/api/windows", not_modified);
  FakeReply odd_type;
  // The last two bytes are one non-ASCII letter in UTF-8. The type is then no visible text, and
  // the default takes its place.
  odd_type.content_type = "text/plain; name=\xc3\xa5";
  odd_type.body = "hello";
  app_.route("GET", "/api/text", odd_type);

  auto unchanged = forward("GET", "/api/windows");
  EXPECT_EQ(unchanged.status, 304u);
  EXPECT_EQ(unchanged.headers.get("etag"), "\"w1\"");
  EXPECT_EQ(unchanged.headers.get("content-type"), "application/json");
  EXPECT_EQ(unchanged.body, "");
  EXPECT_EQ(forward("GET", "/api/text").headers.get("content-type"), "application/json");

  auto unknown = forward("GET", "/api/nothing-here");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"not found"})");
  // The app now refuses the daemon itself. Its 403 is still an answer, so it is relayed and causes
  // no warning.
  link_->access_code = "a-code-the-app-does-not-know";
  auto refused = forward("GET", "/api/windows");
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"forbidden"})");
  EXPECT_EQ(warnings(), 0);
}

TEST_F(Forwarding, KeepsTheAppsRoutesForTheDaemonToItself) {
  // In turn: a plain path, a longer name with the same prefix, an encoded "i" (%69), and a path
  // that ends at the query.
  for (const char* target :
       {"/internal/capabilities", "/internalx", "/%69nternal/pair-code", "/internal?x=1"}) {
    auto received = forward("GET", target);
    EXPECT_EQ(received.status, 404u) << target;
    EXPECT_EQ(received.body, R"({"error":"not found"})") << target;
    EXPECT_EQ(received.headers.get("cache-control"), "no-store");
  }
  EXPECT_TRUE(app_.requests().empty());
  // The prefix counts only at the start of the path, so this one is forwarded and is the first
  // request the app sees.
  forward("GET", "/api/internal");
  ASSERT_EQ(app_.requests().size(), 1u);
}

TEST_F(Forwarding, AnAppThatDoesNotAnswerWhollyGivesTheSentenceAndOneWarning) {
  // The first of three failures: nothing listens on the port. The warning count grows by one with
  // each, so no failure is logged twice.
  link_->client = AppClient({10s, std::nullopt}, closed_port());
  auto absent = forward("GET", "/api/apps/running");
  EXPECT_EQ(absent.status, 502u);
  EXPECT_EQ(absent.body, kNotAnswering);
  EXPECT_EQ(absent.headers.get("cache-control"), "no-store");
  EXPECT_EQ(warnings(), 1);

  // A reply that breaks off is not passed on as if it were whole.
  link_->client = AppClient({10s, std::nullopt}, app_.port());
  FakeReply cut;
  cut.body = std::string(4000, 'x');
  // The app breaks off after 100 of 4,000 bytes. The status and headers have arrived by then, so
  // only reading the whole body before answering can still turn this into a 502.
  cut.cut_body_at = 100;
  app_.route("GET", "/api/cut", cut);
  auto broken = forward("GET", "/api/cut");
  EXPECT_EQ(broken.status, 502u);
  EXPECT_EQ(broken.body, kNotAnswering);
  EXPECT_EQ(warnings(), 2);

  // So is an app that takes longer than the client's limit.
  link_->client = AppClient({300ms, std::nullopt}, app_.port());
  FakeReply slow;
  slow.delay = 2s;
  app_.route("GET", "/api/slow", slow);
  EXPECT_EQ(forward("GET", "/api/slow").body, kNotAnswering);
  EXPECT_EQ(warnings(), 3);
}

TEST_F(Forwarding, ForwardsOnlyTheWholeBodyOfAtMostOneMebibyte) {
  app_.route("POST", "/api/upload-ish", FakeReply{});
  const std::string half(kForwardBodyLimit / 2, 'h');

  // Two halves of 524,288 bytes make exactly 1,048,576, the limit itself, which is still allowed;
  // one more byte below is refused.
  EXPECT_EQ(forward("POST", "/api/upload-ish", {}, {half, half}).status, 200u);
  ASSERT_EQ(app_.requests().size(), 1u);
  EXPECT_EQ(app_.requests()[0].body.size(), kForwardBodyLimit);

  const std::string too_large =
      R"({"error":"Failed to buffer the request body: length limit exceeded"})";
  auto over = forward("POST", "/api/upload-ish", {}, {half, half, "x"});
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, too_large);
  http::Headers declared;
  // The body that follows is only half the limit, so the refusal must come from the declared
  // length of 2 MiB.
  declared.add("content-length", std::to_string(2 * kForwardBodyLimit));
  EXPECT_EQ(forward("POST", "/api/upload-ish", declared, {half}).status, 413u);

  // A body that breaks off is the phone's failure, so it gives 400 and not 502, and the "abc"
  // already read is not sent on.
  auto broken = forward("POST", "/api/upload-ish", {}, {"abc", "<broken>"});
  EXPECT_EQ(broken.status, 400u);
  EXPECT_EQ(broken.body, "Failed to buffer the request body: connection reset");
  EXPECT_EQ(app_.requests().size(), 1u) << "nothing more reached the app";
}

TEST(ProxiedStreamResponse, PassesTheFileHeadersAndTheBodyOnPieceByPiece) {
  FakeApp app(kCode, 0);
  FakeReply download;
  download.status = 206;
  download.content_type = "application/zip";
  download.headers = {{"Content-Range", "bytes 0-299999/900000"},
                      {"Accept-Ranges", "bytes"},
                      {"Content-Disposition", "attachment; filename=\"a.zip\""},
                      {"ETag", "\"z\""},
                      {"Cache-Control", "no-cache"},
                      {"X-Trace", "t1"}};
  // 300,000 bytes in pieces of 10,000 make 30 pieces 20 ms apart, about 600 ms in all, which
  // leaves ample time to see the first piece before the reply ends.
  download.stream_length = 300000;
  download.stream_piece = 10000;
  download.stream_interval = 20ms;
  app.route("GET", "/api/fs/get", download);

  // Starts at 1 so that the check for 0 fails if the coroutine returns before it sets the value.
  std::size_t finished_before_first_piece = 1;
  // Request, reply and body are handled in one coroutine, so the connection stays on the executor
  // it was opened on. The lambda is a temporary that lives until `run_to_end` returns, so its
  // captures stay valid across the suspensions.
  auto received = testing::run_to_end([&]() -> asio::awaitable<Received> {
    AppRequest request;
    request.method = "GET";
    request.target = "/api/fs/get?path=%2Fa.zip";
    request.headers = {{"X-Access-Code", kCode}};
    auto reply = co_await AppClient({std::nullopt, 5s}, app.port()).send(request);
    // The empty result has status 0, so a failed request shows in the status check below.
    if (!reply) co_return Received{};
    auto response = proxied_stream_response(std::move(*reply));
    auto first = co_await response.body_stream->read();
    // Taken between the first piece and the rest: a relay that buffered the reply would find it
    // already finished here.
    finished_before_first_piece = app.replies_finished();
    auto rest = co_await receive_async(std::move(response));
    // The first piece was read apart from the others, so it goes back in front. Its size is not in
    // `pieces`, and the size check at the end covers the rest.
    rest.body.insert(0, first.value());
    co_return rest;
  }());

  EXPECT_EQ(received.status, 206u);
  EXPECT_EQ(received.headers.get("content-type"), "application/zip");
  EXPECT_EQ(received.headers.get("content-length"), "300000");
  EXPECT_EQ(received.headers.get("content-range"), "bytes 0-299999/900000");
  EXPECT_EQ(received.headers.get("accept-ranges"), "bytes");
  EXPECT_EQ(received.headers.get("content-disposition"), "attachment; filename=\"a.zip\"");
  EXPECT_EQ(received.headers.get("x-trace"), "t1");
  EXPECT_EQ(received.headers.get("x-served-by"), "Tavlo");
  EXPECT_FALSE(received.headers.contains("etag"));
  EXPECT_FALSE(received.headers.contains("cache-control"));
  EXPECT_FALSE(received.headers.contains("connection"));
  ASSERT_EQ(received.body.size(), 300000u);
  // Checks each byte against its position, so pieces that were lost, repeated or swapped are
  // found, not just a wrong length.
  for (std::size_t i = 0; i < received.body.size(); ++i) {
    ASSERT_EQ(received.body[i], tavlo::testing::fake_body_byte(i)) << i;
  }
  EXPECT_EQ(finished_before_first_piece, 0u)
      << "the body must arrive as it is sent, not at the end";
  EXPECT_LE(*std::max_element(received.pieces.begin(), received.pieces.end()), 64u * 1024);
}

}  // namespace
}  // namespace tavlod::app_link
