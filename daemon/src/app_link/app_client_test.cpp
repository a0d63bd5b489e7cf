/*
 * Drives AppClient over real loopback sockets against a fake app on a port the system picks. A
 * test sets up the fake app's routes, builds a request with `request_to` and passes it to
 * `exchange`, which runs the send and the reading of the body to their end. It then compares the
 * client's result with the requests the fake app recorded. No request here asks for a spare
 * connection, so the ones that pass the client's checks each open a new one.
 */
#include "daemon/src/app_link/app_client.h"

#include <cerrno>
#include <deque>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "daemon/src/core/testing/run_to_end.h"
#include "tests/fake_app/fake_app.h"

namespace tavlod::app_link {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::FakeApp;
using tavlo::testing::FakeReply;

constexpr const char* kCode = "access-code-for-the-client-tests";

// Sends `request` and reads the whole reply: {status, body} or the failure.
struct Exchange {
  // Both start as errors, so a step that was not reached reads as a failure: `body` stays "not
  // read" when sending failed.
  tavlo::Result<AppReply> reply = tavlo::Error{"not sent"};
  tavlo::Result<std::string> body = tavlo::Error{"not read"};
};

Exchange exchange(const AppClient& client, AppRequest request) {
  return testing::run_to_end([&]() -> asio::awaitable<Exchange> {
    Exchange result;
    result.reply = co_await client.send(std::move(request));
    // A failure in the body leaves `reply` as it is, which lets tests assert that the head arrived
    // and the body did not.
    if (result.reply) result.body = co_await result.reply->read_all();
    // The connection belongs to this task's io_context, which is gone once it returns.
    if (result.reply) result.reply->connection.reset();
    co_return result;
  }());
}

// Carries the code the fake app asks for; tests of refusals replace the header list.
AppRequest request_to(std::string method, std::string target) {
  AppRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers = {{"X-Access-Code", kCode}};
  return request;
}

FakeReply reply_with(std::string body, std::chrono::milliseconds delay = 0ms) {
  FakeReply reply;
  reply.body = std::move(body);
  reply.delay = delay;
  return reply;
}

// The bytes the fake app streams for a body of this length, counted from position 0.
std::string generated(uint64_t length) {
  std::string body;
  for (uint64_t i = 0; i < length; ++i) body += tavlo::testing::fake_body_byte(i);
  return body;
}

TEST(AppClient, SendsTheRequestAsGivenAndReturnsTheRepliesHeadAndBody) {
  FakeApp app(kCode, 0);
  FakeReply reply;
  reply.status = 201;
  // The repeated name stands around another header on purpose, to show how the client orders
  // repeats.
  reply.headers = {{"X-One", "1"}, {"ETag", "\"v1\""}, {"X-One", "2"}};
  reply.body = R"({"ok":true})";
  app.route("POST", "/api/windows/focus", reply);
  AppClient client({10s, std::nullopt}, app.port());

  auto request = request_to("POST", "/api/windows/focus?id=a%20b&x=1");
  request.headers.emplace_back("content-type", "application/json");
  request.body = R"({"id":7})";
  auto result = exchange(client, request);

  ASSERT_TRUE(result.reply) << result.reply.error().message;
  EXPECT_EQ(result.reply->status, 201u);
  // The lookup ignores case and gives the first of the two values.
  EXPECT_EQ(result.reply->header("x-one"), "1");
  EXPECT_EQ(result.reply->header("etag"), "\"v1\"");
  EXPECT_EQ(result.reply->header("x-served-by"), "Tavlo");
  // Beast puts a repeated field next to its first one, so the order X-One, ETag, X-One comes back
  // as X-One, X-One, ETag.
  EXPECT_EQ(result.reply->headers.back(), (std::pair<std::string, std::string>{"ETag", "\"v1\""}));
  EXPECT_EQ(result.body.value(), R"({"ok":true})");

  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& seen = requests[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/windows/focus?id=a%20b&x=1");
  EXPECT_EQ(seen.header("x-access-code"), kCode);
  EXPECT_EQ(seen.header("content-type"), "application/json");
  // Added by the client from the body's size; the test does not set it.
  EXPECT_EQ(seen.header("content-length"), "8");
  EXPECT_EQ(seen.body, R"({"id":7})");
}

TEST(AppClient, RelaysTheAppsRefusalsAndReadsRepliesWithoutBodies) {
  FakeApp app(kCode, 0);
  FakeReply not_modified;
  not_modified.status = 304;
  not_modified.content_type = "";
  app.route("GET", "/api/state", not_modified);
  app.route("HEAD", "/api/big", reply_with(std::string(5000, 'x')));
  AppClient client({10s, std::nullopt}, app.port());

  auto wrong_code = request_to("GET", "/api/state");
  wrong_code.headers = {{"X-Access-Code", "not-the-code"}};
  auto refused = exchange(client, wrong_code);
  ASSERT_TRUE(refused.reply);
  // A refusal is a complete HTTP reply, so `send` succeeds and the caller has to look at the
  // status.
  EXPECT_EQ(refused.reply->status, 403u);
  EXPECT_EQ(refused.body.value(), R"({"error":"forbidden"})");

  auto unknown = exchange(client, request_to("GET", "/api/unknown"));
  ASSERT_TRUE(unknown.reply);
  EXPECT_EQ(unknown.reply->status, 404u);
  EXPECT_EQ(unknown.body.value(), R"({"error":"not found"})");

  auto unchanged = exchange(client, request_to("GET", "/api/state"));
  ASSERT_TRUE(unchanged.reply);
  // A 304 has no body by definition, so reading must end at once with an empty result.
  EXPECT_EQ(unchanged.reply->status, 304u);
  EXPECT_EQ(unchanged.body.value(), "");

  // A reply to HEAD announces a length it does not carry; waiting for it would hang.
  auto head = exchange(client, request_to("HEAD", "/api/big"));
  ASSERT_TRUE(head.reply) << head.reply.error().message;
  EXPECT_EQ(head.reply->header("content-length"), "5000");
  EXPECT_EQ(head.body.value(), "");
}

TEST(AppClient, FailsWhenTheAppIsNotThereOrItsReplyIsCutShort) {
  uint16_t closed_port;
  {
    // Binding to port 0 reserves a free port, and leaving the block closes it again, which gives a
    // port number where nothing listens.
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto absent = exchange(AppClient({10s, 5s}, closed_port), request_to("GET", "/api/state"));
  ASSERT_FALSE(absent.reply);
  EXPECT_NE(absent.reply.error().message.find("could not connect to the app"), std::string::npos);

  FakeApp app(kCode, 0);
  FakeReply cut;
  cut.body = std::string(1000, 'x');
  // The head announces 1000 bytes but only 10 follow. The client counts down to 990 outstanding,
  // and the end of the connection then becomes an error instead of the end of the body.
  cut.cut_body_at = 10;
  app.route("GET", "/api/cut", cut);
  auto result = exchange(AppClient({10s, std::nullopt}, app.port()), request_to("GET", "/api/cut"));
  ASSERT_TRUE(result.reply);
  EXPECT_EQ(result.reply->status, 200u);
  EXPECT_FALSE(result.body) << "a body shorter than its content-length must not pass as whole";
}

// Callers tell failures apart by kind: only a failed system call carries an errno.
TEST(AppClient, FailuresCarryTheirKind) {
  uint16_t closed_port;
  {
    asio::io_context context;
    asio::ip::tcp::acceptor acceptor(context, {asio::ip::address_v4::loopback(), 0});
    closed_port = acceptor.local_endpoint().port();
  }
  auto refused = exchange(AppClient({10s, 5s}, closed_port), request_to("GET", "/api/state"));
  ASSERT_FALSE(refused.reply);
  // The refusal is an error of the system category, so its errno is kept in `code`.
  EXPECT_EQ(refused.reply.error().kind, tavlo::Error::Kind::kSystem);
  EXPECT_EQ(refused.reply.error().code, ECONNREFUSED);

  FakeApp app(kCode, 0);
  FakeReply late;
  late.body = "late";
  late.delay = 2s;
  app.route("GET", "/api/slow", late);
  auto slow =
      exchange(AppClient({200ms, std::nullopt}, app.port()), request_to("GET", "/api/slow"));
  ASSERT_FALSE(slow.reply);
  // The watchdog closes the socket under the pending read. The client reports the expired limit
  // rather than the error that the closing caused, so there is no errno.
  EXPECT_EQ(slow.reply.error().kind, tavlo::Error::Kind::kTimedOut);
  EXPECT_EQ(slow.reply.error().code, 0);
}

TEST(AppClient, ConnectLimitEndsTheWaitForAnAppThatNeverAccepts) {
  // A listener whose queue is full and that never accepts: the kernel leaves further connections
  // unanswered.
  asio::io_context context;
  asio::ip::tcp::acceptor busy(context);
  busy.open(asio::ip::tcp::v4());
  busy.bind({asio::ip::address_v4::loopback(), 0});
  // The smallest queue, so that the few connections below are enough to fill it.
  busy.listen(0);
  // Keeps the sockets open for the rest of the test; closing them could free places in the queue.
  std::vector<std::unique_ptr<asio::ip::tcp::socket>> queued;
  for (int i = 0; i < 4; ++i) {
    queued.push_back(std::make_unique<asio::ip::tcp::socket>(context));
    queued.back()->async_connect(busy.local_endpoint(), [](auto) {});
  }
  // Starts the connects and gives the kernel time to take in what it will; those it leaves
  // unanswered simply stay pending.
  context.run_for(200ms);

  // There is no overall limit, so only the 300 ms for connecting can end this wait.
  auto waited = exchange(AppClient({std::nullopt, 300ms}, busy.local_endpoint().port()),
                         request_to("GET", "/api/fs/get"));
  ASSERT_FALSE(waited.reply);
  EXPECT_EQ(waited.reply.error().message, "could not connect to the app: timed out");
}

TEST(AppClient, RefusesRequestsThatCannotGoOnTheWireAsGiven) {
  FakeApp app(kCode, 0);
  AppClient client({10s, std::nullopt}, app.port());
  // A blank in the target, a line break that would start another header, a target without its
  // leading slash, an empty target, a method with a blank and an empty method.
  std::vector<AppRequest> requests = {
      request_to("GET", "/api/a b"),     request_to("GET", "/api/a\r\nX-Access-Code: x"),
      request_to("GET", "api/relative"), request_to("GET", ""),
      request_to("GE T", "/api/state"),  request_to("", "/api/state"),
  };
  auto header_break = request_to("GET", "/api/state");
  // The value itself is ordinary up to the line break, after which the rest would be read as a
  // header of its own.
  header_break.headers.emplace_back("if-none-match", "\"a\"\r\nX-Other: 1");
  requests.push_back(header_break);
  for (auto& request : requests) {
    // Copied first, because the request has been moved away by the time the failure message is
    // built.
    std::string target = request.target;
    EXPECT_FALSE(exchange(client, std::move(request)).reply) << target;
  }
  // The checks run before the client connects, so not even part of a request may have reached the
  // app.
  EXPECT_TRUE(app.requests().empty());
}

// Gives `pieces` one after another, then the end.
BodySource source_of(std::vector<std::string> pieces) {
  // Shared because std::function copies its target: copies of a request draw from the same queue,
  // and a source can be read through only once.
  auto queue = std::make_shared<std::deque<std::string>>(pieces.begin(), pieces.end());
  // The coroutine reaches `queue` through the lambda object, so the request holding the source
  // must outlive each read.
  return [queue]() -> asio::awaitable<tavlo::Result<std::string>> {
    if (queue->empty()) co_return std::string();
    std::string piece = std::move(queue->front());
    queue->pop_front();
    co_return piece;
  };
}

TEST(AppClient, StreamsARequestBodyOfExactlyItsLength) {
  FakeApp app(kCode, 0);
  app.route("PUT", "/api/fs/put", reply_with(R"({"ok":true})"));
  AppClient client({10s, std::nullopt}, app.port());

  // Larger than the client's 256 KiB gathering size, so the body takes more than one write:
  // "head-" is held back and goes out with the big piece as 307205 bytes, then "-tail" goes alone.
  std::string big(300 * 1024, 'u');
  auto upload = request_to("PUT", "/api/fs/put?dir=%2Ftmp&name=a.bin");
  upload.body_source = source_of({"head-", big, "-tail"});
  upload.body_length = 5 + big.size() + 5;
  // Passed as a copy, which leaves `upload` and its length usable in the checks below.
  auto sent = exchange(client, upload);
  ASSERT_TRUE(sent.reply) << sent.reply.error().message;
  EXPECT_EQ(sent.reply->status, 200u);
  ASSERT_EQ(app.requests().size(), 1u);
  EXPECT_EQ(app.requests()[0].header("content-length"), std::to_string(upload.body_length));
  EXPECT_EQ(app.requests()[0].body, "head-" + big + "-tail");

  struct Case {
    std::vector<std::string> pieces;
    uint64_t length;
  };
  // The first source ends after 3 of 5 bytes. The second offers 3 more when only 2 are
  // outstanding, and is refused before that piece is sent.
  for (const Case& bad : {Case{{"abc"}, 5}, Case{{"abc", "def"}, 5}}) {
    auto request = request_to("PUT", "/api/fs/put");
    request.body_source = source_of(bad.pieces);
    request.body_length = bad.length;
    EXPECT_FALSE(exchange(client, request).reply) << bad.length;
  }
}

TEST(AppClient, OverallLimitCoversTheBodyWhileTheFileClientsLimitsDoNot) {
  FakeApp app(kCode, 0);
  FakeReply slow;
  slow.stream_length = 6 * 1024;
  slow.stream_piece = 1024;
  // Six pieces with 300 ms between them take about 1.5 s, well past the 500 ms limit of the first
  // client below.
  slow.stream_interval = 300ms;
  app.route("GET", "/api/fs/get", slow);

  auto limited = exchange(AppClient({500ms, std::nullopt}, app.port()),
                          request_to("GET", "/api/fs/get?path=%2Fbig"));
  ASSERT_TRUE(limited.reply) << "the head comes at once";
  // The limit keeps running after the head, so it is the reading of the body that fails.
  ASSERT_FALSE(limited.body);
  EXPECT_NE(limited.body.error().message.find("timed out"), std::string::npos);

  // The limits of file_client() on the fake app's port, since file_client() itself is bound to the
  // app's fixed one.
  auto unlimited = exchange(AppClient({std::nullopt, AppClient::kFileConnectLimit}, app.port()),
                            request_to("GET", "/api/fs/get?path=%2Fbig"));
  ASSERT_TRUE(unlimited.reply);
  EXPECT_EQ(unlimited.body.value(), generated(slow.stream_length));
}

TEST(AppClient, HeadLimitCoversOnlyTheWaitForTheRepliesHead) {
  FakeApp app(kCode, 0);
  app.route("GET", "/internal/capabilities", reply_with("{}", 1500ms));
  FakeReply slow_body;
  slow_body.stream_length = 4;
  slow_body.stream_piece = 1;
  // Four single bytes take about 1.2 s: longer than the 500 ms head limit used below, and far less
  // than the 10 s overall.
  slow_body.stream_interval = 400ms;
  app.route("GET", "/api/sound", slow_body);
  AppClient client({10s, std::nullopt}, app.port());

  auto late = request_to("GET", "/internal/capabilities");
  // The reply comes after 1500 ms, so this limit ends the wait although the overall one still has
  // seconds left.
  late.head_limit = 200ms;
  EXPECT_FALSE(exchange(client, late).reply);

  auto slow = request_to("GET", "/api/sound");
  slow.head_limit = 500ms;
  auto result = exchange(client, slow);
  ASSERT_TRUE(result.reply);
  // Once the head is in, the client puts the overall limit back in place of the head limit, so the
  // slow body arrives whole.
  EXPECT_EQ(result.body.value(), generated(4));
}

}  // namespace
}  // namespace tavlod::app_link
