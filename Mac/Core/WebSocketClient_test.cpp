/*
 * Plays the server side of a WebSocket by hand, over a real unix socket, and checks both the bytes
 * the client sends and the events it reports. The client runs on a strand of the shared runtime,
 * and its callbacks turn each event into a string in a list guarded by a mutex. The test's own
 * thread scripts the server with blocking reads and compares that list as a whole, so order and
 * extra events count. The client has to be started before the server accepts, and the server has
 * to accept before it writes or reads frames, as these use the accepted descriptor.
 */
#include "Mac/Core/WebSocketClient.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "Mac/Core/Runtime.h"
#include "Mac/Core/testing/RunOn.h"
#include "common/encoding.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// 67,108,864 bytes, four times the default in Options; the cap test announces one byte more.
constexpr std::size_t kMessageLimit = 64u << 20;

// A unix socket server the test scripts byte by byte: it takes one connection, reads the
// upgrade request, and writes and reads raw bytes as the test says.
class ScriptedServer {
 public:
  // Listens as soon as it is built, so a client can connect before `accept()` is called; the
  // connection waits in the backlog.
  explicit ScriptedServer(const std::string& path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(listener_, 4);
  }
  ~ScriptedServer() {
    if (peer_ >= 0) ::close(peer_);
    ::close(listener_);
  }

  // Takes the connection and reads its request head; the key it carried.
  std::string accept() {
    pollfd ready{listener_, POLLIN, 0};
    // The 10 s limit turns a client that never connects into an empty key instead of a test that
    // hangs.
    if (::poll(&ready, 1, 10000) != 1) return "";
    peer_ = ::accept(listener_, nullptr, nullptr);
    std::string head = readUntil("\r\n\r\n");
    request_ = head;
    auto at = head.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return "";
    // 19 is the length of the header name with its colon and space; 24 is the length of a 16-byte
    // key in base64.
    return head.substr(at + 19, 24);
  }
  const std::string& request() const { return request_; }

  // The 101 reply a server owes that key.
  static std::string accepted(const std::string& key) {
    // RFC 6455 derives the answer from the key followed by this fixed GUID: its 20-byte SHA-1
    // becomes 28 base64 characters. The reply names no subprotocol even where the client offered
    // one, so `opened()` relies on the client accepting that.
    std::string joined = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           base64_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest)) + "\r\n\r\n";
  }

  void write(std::string_view bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Shuts both directions but keeps the descriptor, which the destructor closes.
  void hangUp() { ::shutdown(peer_, SHUT_RDWR); }
  // Whether the client has written something not read yet.
  bool readable() {
    pollfd ready{peer_, POLLIN, 0};
    // Polling takes no bytes, so a later `frame()` still reads from the frame's start. The end of
    // the stream counts as readable too.
    return ::poll(&ready, 1, 10000) == 1;
  }

  // The next frame the client sent: opcode and unmasked payload; nothing when none came.
  std::optional<std::pair<int, std::string>> frame() {
    std::string head = readExactly(2);
    // A closed connection gives nothing at once, a silent one after 10 s, so a test expecting no
    // frame is quickest when the client cuts the socket.
    if (head.size() < 2) return std::nullopt;
    // Drops the mask bit and keeps the 7-bit length; 126 and 127 announce a longer length field
    // instead.
    uint64_t length = uint8_t(head[1]) & 0x7f;
    if (length == 126) {
      std::string ext = readExactly(2);
      // Big-endian: 00 7e gives 126 and ff ff gives 65535.
      length = (uint8_t(ext[0]) << 8) | uint8_t(ext[1]);
    } else if (length == 127) {
      std::string ext = readExactly(8);
      length = 0;
      for (char c : ext) length = (length << 8) | uint8_t(c);
    }
    std::string mask = readExactly(4);
    std::string payload = readExactly(length);
    // Masking is an XOR with four repeating bytes, so applying it again restores the payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= mask[i % 4];
    return std::pair(int(uint8_t(head[0]) & 0x0f), payload);
  }

  // `first` is the whole first byte, final bit and opcode: 0x81 with "first" gives 81 05 and the
  // five letters. Server frames carry no mask. The length is a single byte, so a payload may have
  // at most 125 bytes.
  static std::string serverFrame(uint8_t first, std::string_view payload) {
    std::string out(1, char(first));
    out += char(payload.size());
    return out + std::string(payload);
  }

 private:
  // Gathers partial reads until `count` bytes are there. The result is shorter when the peer
  // closes or when one wait lasts 10 s; the limit applies to each wait, not to the whole read.
  std::string readExactly(std::size_t count) {
    std::string out;
    while (out.size() < count) {
      pollfd ready{peer_, POLLIN, 0};
      if (::poll(&ready, 1, 10000) != 1) break;
      char c[65536];
      // Asking for no more than is missing leaves the next frame's bytes in the socket.
      ssize_t n = ::read(peer_, c, std::min(sizeof c, count - out.size()));
      if (n <= 0) break;
      out.append(c, std::size_t(n));
    }
    return out;
  }
  std::string readUntil(std::string_view end) {
    std::string out;
    while (out.find(end) == std::string::npos) {
      // One byte at a time, so nothing after `end` is swallowed.
      std::string more = readExactly(1);
      if (more.empty()) break;
      out += more;
    }
    return out;
  }

  int listener_ = -1;
  int peer_ = -1;
  std::string request_;
};

// A client over a unix socket, as Vaz's are, on a serial queue of the app's runtime, with
// everything it reports recorded.
class UnixWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WebSocketClient::Options options;
    options.target = "/api/control";
    options.host = "vaz";
    options.subprotocol = "vaz.control.v1";
    options.messageLimit = kMessageLimit;
    options.logTag = "vaz";
    socket_ = WebSocketClient::overUnixSocket(queue_, path_, options);
    // The callbacks are set here because the client wants them in place before `start`.
    socket_->onOpen = [this] { record("open"); };
    socket_->onMessage = [this](WebSocketClient::Message message) {
      if (auto* text = std::get_if<WebSocketClient::Text>(&message))
        record("text:" + text->text);
      else
        record("binary:" + std::get<WebSocketClient::Binary>(message).bytes);
    };
    socket_->onClose = [this](bool clean) { record(clean ? "close:clean" : "close:unclean"); };
  }

  // Blocks until the work has run, so whatever the client reports during it is already recorded
  // afterwards. Calling it from the queue itself would wait forever.
  void onQueue(const std::function<void()>& work) { testing::runOn(queue_, work); }
  void start() {
    onQueue([this] { socket_->start(); });
  }
  // Starts the client and completes the upgrade.
  void opened() {
    start();
    server_.write(ScriptedServer::accepted(server_.accept()));
    ASSERT_TRUE(waitFor({"open"}));
  }

  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  ::testing::AssertionResult waitFor(const std::vector<std::string>& events) {
    if (testing::eventually(
            [&] {
              std::lock_guard lock(mutex_);
              // Compares the full list, so an extra or misplaced event keeps it from matching. It
              // returns at the first match and does not see events that come later.
              return events_ == events;
            },
            10s))
      return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ::testing::PrintToString(this->events());
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The order of these members matters: the path needs the directory and the server needs the
  // path, and the server listens before SetUp makes the client.
  testing::TempHome home_;
  std::string path_ = home_.path() + "/server.sock";
  ScriptedServer server_{path_};
  boost::asio::strand<boost::asio::io_context::executor_type> queue_ =
      boost::asio::make_strand(Runtime::shared().io());
  std::shared_ptr<WebSocketClient> socket_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(UnixWebSocketTest, UpgradesWithItsPathProtocolAndHost) {
  opened();
  EXPECT_TRUE(server_.request().starts_with("GET /api/control HTTP/1.1\r\n")) << server_.request();
  EXPECT_NE(server_.request().find("Host: vaz\r\n"), std::string::npos);
  EXPECT_NE(server_.request().find("Sec-WebSocket-Protocol: vaz.control.v1\r\n"),
            std::string::npos);
}

TEST_F(UnixWebSocketTest, ARefusedUpgradeIsLoggedAndEndsUnclean) {
  start();
  server_.accept();
  server_.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(waitFor({"close:unclean"}));
  // The log is read once without waiting, so this relies on the refusal being logged before the
  // end is reported.
  EXPECT_NE(home_.logText().find("vaz: websocket /api/control refused: HTTP/1.1 400 Bad Request"),
            std::string::npos)
      << home_.logText();
}

TEST_F(UnixWebSocketTest, AnOldHttpVersionIsRefusedToo) {
  start();
  std::string key = server_.accept();
  std::string reply = ScriptedServer::accepted(key);
  // Only the eight characters of the version change; the accept key stays right, so the version is
  // the one reason to refuse.
  reply.replace(0, 8, "HTTP/1.0");
  server_.write(reply);
  EXPECT_TRUE(waitFor({"close:unclean"}));
}

TEST_F(UnixWebSocketTest, FramesWithTheHeadSplitOrFragmentedArriveWholeInOrder) {
  start();
  std::string key = server_.accept();
  // A text in the same write as the reply head; a binary split across writes; a text in two
  // fragments with a ping between them, which is answered at once.
  server_.write(ScriptedServer::accepted(key) + ScriptedServer::serverFrame(0x81, "first"));
  std::string binary = ScriptedServer::serverFrame(0x82, "split");
  // Sends 82 05 and the "s": the frame's head and one of its five payload bytes.
  server_.write(binary.substr(0, 3));
  // The rest follows only after the first text is reported, while the unfinished binary has
  // reported nothing.
  ASSERT_TRUE(waitFor({"open", "text:first"}));
  server_.write(binary.substr(3));
  // 0x01 is a text without the final bit and 0x89 a ping. The pong (opcode 10) is read before the
  // last fragment is sent, so it cannot have waited for the message to be complete.
  server_.write(ScriptedServer::serverFrame(0x01, "frag") + ScriptedServer::serverFrame(0x89, "p"));
  auto pong = server_.frame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, std::pair(10, std::string("p")));
  server_.write(ScriptedServer::serverFrame(0x80, "ment"));
  EXPECT_TRUE(waitFor({"open", "text:first", "binary:split", "text:fragment"}));
}

TEST_F(UnixWebSocketTest, SendsMaskedFramesOfEveryLengthForm) {
  opened();
  // The edges of the three length forms: 125 is the last to fit in 7 bits, 126 and 65535 bound the
  // 16-bit form, and 65536 is the first to need 64 bits.
  for (std::size_t size : {125u, 126u, 65535u, 65536u}) {
    onQueue([&] { socket_->sendData(std::string(size, 'x')); });
    auto frame = server_.frame();
    ASSERT_TRUE(frame) << size;
    EXPECT_EQ(frame->first, 2);
    EXPECT_EQ(frame->second, std::string(size, 'x'));
  }
  onQueue([&] { socket_->sendText("hello"); });
  EXPECT_EQ(server_.frame(), std::pair(1, std::string("hello")));
}

TEST_F(UnixWebSocketTest, APeersCloseIsEchoedWithItsCode) {
  opened();
  // The code is big-endian, 0x03e9 = 1001, followed by a reason; the echo carries the code without
  // the reason.
  server_.write(ScriptedServer::serverFrame(0x88, "\x03\xe9going"));
  EXPECT_TRUE(waitFor({"open", "close:clean"}));
  auto echo = server_.frame();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->first, 8);
  EXPECT_EQ(echo->second, "\x03\xe9");
}

TEST_F(UnixWebSocketTest, CloseTwiceSendsOneFrameAndReportsOnce) {
  opened();
  // All three calls share one job on the queue, so no other handler of the client runs between
  // them. The events are checked without waiting because `close` reports before it returns.
  onQueue([&] {
    socket_->close();
    socket_->close();
    socket_->sendText("late");
  });
  EXPECT_EQ(events(), (std::vector<std::string>{"open", "close:clean"}));
  auto close = server_.frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(*close, std::pair(8, std::string("\x03\xe8")));
  EXPECT_FALSE(server_.frame());  // nothing after it, and the socket is cut
}

// `bytes` is a string with its own length because a case may contain zero bytes. `name` becomes
// part of the test's name, so it may hold only letters, digits and underscores.
struct ProtocolError {
  const char* name;
  std::string bytes;
};
class ProtocolErrors : public UnixWebSocketTest,
                       public ::testing::WithParamInterface<ProtocolError> {};
TEST_P(ProtocolErrors, EndTheSocketUnclean) {
  opened();
  server_.write(GetParam().bytes);
  // The client fails the connection with a close frame; the server hangs up, as a server does.
  auto close = server_.frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  // Hanging up ends the closing handshake without waiting out the client's linger. The end is
  // unclean although a close frame was sent.
  server_.hangUp();
  EXPECT_TRUE(waitFor({"open", "close:unclean"}));
}
// The first case announces a 64-bit length whose top bit is set, which the RFC forbids; its
// explicit size of 10 keeps the zero bytes in the string. In the second, 0xff can occur nowhere in
// UTF-8. The third continues a message that was never begun.
INSTANTIATE_TEST_SUITE_P(
    All, ProtocolErrors,
    ::testing::Values(
        ProtocolError{"LengthWithTheTopBitSet",
                      std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x01", 10)},
        // RFC 6455 fails the connection on a text that is not UTF-8.
        ProtocolError{"TextThatIsNotUtf8", ScriptedServer::serverFrame(0x81, "a\xff")},
        ProtocolError{"ContinuationWithoutAStart", ScriptedServer::serverFrame(0x80, "x")}),
    [](const auto& info) { return info.param.name; });

TEST_F(UnixWebSocketTest, AMessageOverTheCapEndsTheSocket) {
  opened();
  uint64_t length = kMessageLimit + 1;
  std::string head = "\x82\x7f";
  // Writes the length from the highest byte down: 00 00 00 00 04 00 00 01. No payload follows, so
  // the client has to refuse on the announced length alone.
  for (int shift = 56; shift >= 0; shift -= 8) head += char((length >> shift) & 0xff);
  server_.write(head);
  auto close = server_.frame();
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  server_.hangUp();
  EXPECT_TRUE(waitFor({"open", "close:unclean"}));
}

TEST_F(UnixWebSocketTest, LettingTheClientGoCutsTheConnectionUnreported) {
  opened();
  socket_.reset();
  EXPECT_FALSE(server_.frame());  // no close frame: the socket is simply cut
  EXPECT_EQ(events(), (std::vector<std::string>{"open"}));
}

TEST_F(UnixWebSocketTest, AMessageBeingWrittenWhenClosingGoesOutBeforeTheCloseFrame) {
  opened();
  // One MiB is meant to exceed what the socket holds unread, so the write cannot finish until the
  // server reads.
  std::string big(1u << 20, 'b');
  // The server reads nothing yet, so once its first bytes arrive the write is under way.
  onQueue([&] { socket_->sendData(big); });
  ASSERT_TRUE(server_.readable());
  // The text is still queued behind the big message when `close` drops the queue.
  onQueue([&] {
    socket_->sendText("dropped");
    socket_->close();
  });
  // The clean end is reported while the big message is still going out; the reads below have to
  // finish within the client's linger.
  EXPECT_EQ(events(), (std::vector<std::string>{"open", "close:clean"}));
  auto frame = server_.frame();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->first, 2);
  EXPECT_EQ(frame->second.size(), big.size());
  EXPECT_EQ(server_.frame(), std::pair(8, std::string("\x03\xe8")));
}

TEST_F(UnixWebSocketTest, EndDuringTheUpgradeNeverOpens) {
  start();
  server_.accept();
  server_.hangUp();
  EXPECT_TRUE(waitFor({"close:unclean"}));
}

TEST_F(UnixWebSocketTest, ASocketOfAnotherUserIsNeverTalkedTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give the socket to another user";
  // Any user but root would do. The file exists since the server was built, and its owner must
  // change before the client starts and checks it.
  ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
  start();
  EXPECT_TRUE(waitFor({"close:unclean"}));
  EXPECT_NE(home_.logText().find("is not a socket of this user's"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
