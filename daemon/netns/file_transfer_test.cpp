// File transfers to and from the app on its real address (127.0.0.1:8781), through the shared
// file client: downloads are relayed as they arrive and never cut off by a time limit, uploads
// are streamed with their exact length.

#include <deque>

#include <gtest/gtest.h>

#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "tests/fake_app/fake_app.h"

namespace tavlod::app_link {
namespace {

namespace asio = boost::asio;

using namespace std::chrono_literals;
using tavlo::testing::FakeApp;
using tavlo::testing::FakeReply;

constexpr const char* kCode = "access-code-for-the-transfer-tests";

// Hands out the given pieces in order, then an empty piece on each further read. An empty piece
// means the end, so none of the given ones may be empty.
class Pieces : public http::BodyStream {
 public:
  explicit Pieces(std::deque<std::string> pieces) : pieces_(std::move(pieces)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    if (pieces_.empty()) co_return std::string();
    std::string piece = std::move(pieces_.front());
    pieces_.pop_front();
    co_return piece;
  }

 private:
  std::deque<std::string> pieces_;
};

// The outcome as the phone's side sees it. `failure` is empty on success; with status 0 no reply
// came, and with a status set the body broke off after the part kept in `body`.
struct Transfer {
  unsigned status = 0;
  http::Headers headers;
  std::string body;
  std::string failure;
};

// Sends a transfer on the file client and reads the phone's side of the relay to its end.
Transfer transfer(const AppLink& app, std::string method, std::string target,
                  app_link::HeaderFields headers, std::shared_ptr<http::BodyStream> body = nullptr,
                  uint64_t length = 0) {
  // The lambda captures the arguments by reference, which holds because run_to_end returns only
  // once the coroutine has finished.
  return testing::run_to_end([&]() -> asio::awaitable<Transfer> {
    Transfer result;
    auto reply = co_await app_link::file_request(app, method, target, headers, body, length);
    if (!reply) {
      result.failure = reply.error().message;
      co_return result;
    }
    // The status, headers and body are taken from the relayed response rather than from the app's
    // reply, so the relay is tested along with the client.
    http::Response response = app_link::proxied_stream_response(std::move(*reply));
    result.status = response.status;
    result.headers = response.headers;
    for (;;) {
      auto piece = co_await response.body_stream->read();
      if (!piece) {
        result.failure = piece.error().message;
        co_return result;
      }
      if (piece->empty()) co_return result;
      result.body += *piece;
    }
  }());
}

TEST(FileTransfer, ADownloadLongerThanTheAppClientsLimitIsNotCutOff) {
  AppLink link;
  link.access_code = kCode;
  FakeApp app(kCode);
  FakeReply slow;
  slow.content_type = "application/octet-stream";
  // 18 pieces of 1024 bytes, the 18432 that the content-length below must show.
  slow.stream_length = 18 * 1024;
  slow.stream_piece = 1024;
  slow.stream_interval = 1s;  // 17 s in all, past the 15 s of ordinary calls
  app.route("GET", "/api/fs/get", slow);

  auto got = transfer(link, "GET", "/api/fs/get?path=%2Fbig.bin", {{"range", "bytes=0-"}});
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.headers.get("content-length"), "18432");
  // Checked before the loop, which runs only over the bytes received and would pass a shortened
  // body.
  ASSERT_EQ(got.body.size(), slow.stream_length);
  for (std::size_t i = 0; i < got.body.size(); ++i) {
    ASSERT_EQ(got.body[i], tavlo::testing::fake_body_byte(i)) << i;
  }
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/fs/get?path=%2Fbig.bin");
  // The test passes no such header itself; it comes from the link's access code.
  EXPECT_EQ(requests[0].header("x-access-code"), kCode);
  EXPECT_EQ(requests[0].header("range"), "bytes=0-");
}

TEST(FileTransfer, AnUploadIsStreamedToTheAppWithItsLength) {
  AppLink link;
  link.access_code = kCode;
  FakeApp app(kCode);
  FakeReply stored;
  stored.status = 201;
  stored.body = R"({"ok":true,"name":"a.bin"})";
  app.route("PUT", "/api/fs/put", stored);

  // With the short pieces around it this makes 204811 bytes, below the client's 256 KiB gathering
  // size, so three source pieces leave in one body write.
  std::string middle(200 * 1024, 'm');
  auto body = std::make_shared<Pieces>(std::deque<std::string>{"first-", middle, "-last"});
  // The 11 are the 6 bytes of "first-" and the 5 of "-last". The client fails an upload whose
  // pieces don't add up to the stated length.
  auto got = transfer(link, "PUT", "/api/fs/put?dir=%2Ftmp&name=a.bin&overwrite=1", {}, body,
                      middle.size() + 11);
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.status, 201u);
  EXPECT_EQ(got.body, R"({"ok":true,"name":"a.bin"})");
  // The reply above sets no headers; the fake app adds this one, so it shows that the relay keeps
  // the app's own headers.
  EXPECT_EQ(got.headers.get("x-served-by"), "Tavlo");
  auto requests = app.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/api/fs/put?dir=%2Ftmp&name=a.bin&overwrite=1");
  EXPECT_EQ(requests[0].header("content-length"), std::to_string(middle.size() + 11));
  EXPECT_EQ(requests[0].body, "first-" + middle + "-last");
}

// No FakeApp is made here, so nothing listens on the app's port and the failure comes from
// file_request, before there is a response to relay.
TEST(FileTransfer, FailsWhenTheAppIsNotThere) {
  AppLink link;
  link.access_code = kCode;
  auto got = transfer(link, "GET", "/api/fs/get?path=%2Fa", {});
  // Only the client's own words are matched, as the system's error text follows them.
  EXPECT_NE(got.failure.find("could not connect to the app"), std::string::npos) << got.failure;
}

}  // namespace
}  // namespace tavlod::app_link
