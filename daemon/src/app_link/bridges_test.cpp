/*
 * Exercises the bridges between a fake phone socket and a fake app server, and checks the bytes,
 * the closes and the log lines at both ends. The bridge runs on a thread of its own while the
 * test's thread plays both peers and waits with time limits. A test starts the bridge on the fake
 * server's port, acts as one side, watches the other, and lets the bridge end before the fixture's
 * members go. The stream server probe needs no phone, so its test drives it to the end on a local
 * `io_context`.
 */
#include "daemon/src/app_link/bridges.h"

#include <atomic>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "daemon/src/core/log.h"
#include "daemon/src/http/testing/fake_websocket.h"
#include "tests/fake_app/frame_server.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlod::app_link {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::eventually;
using Kind = http::WebSocket::Kind;
using tavlo::testing::FakeFrameServer;

// 32 characters, which fixes the hello's length below: 9 for `{"code":"`, 32 for the code and 2
// for `"}` make 43 (0x2b), and the 5-byte frame header brings it to 48.
constexpr const char* kCode = "abcdefghijklmnopqrstuvwxyz012345";

// One bridge on its own thread; the test plays the phone and the app.
class BridgeTest : public ::testing::Test {
 protected:
  // Ending the phone's side first lets a bridge that is still running finish, so that `io_.run()`
  // returns and the join does not hang. The log is uninstalled only after the join, because the
  // bridge may write to `log_` until then.
  void TearDown() override {
    socket_.phone_ends();
    if (thread_.joinable()) thread_.join();
    core::log::install_for_testing(nullptr);
  }

  // `route` is a copy, so the test's port replaces the real one while the label and the message
  // limit stay those of the route under test.
  void start(uint16_t port, BridgeRoute route = kTerminalBridge) {
    core::log::install_for_testing(&log_);
    route.port = port;
    // Spawned before the thread starts: `run()` returns at once on a context without work, and the
    // bridge would then not run.
    boost::asio::co_spawn(
        io_,
        [this, route]() -> boost::asio::awaitable<void> {
          co_await bridge_to_app(socket_, "Phone", kCode, route);
          ended_ = true;
        },
        boost::asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  // The join makes it sound to read `log_` afterwards. If the wait times out, the assertion leaves
  // only this helper, and `TearDown` does the join.
  void wait_ended() {
    ASSERT_TRUE(eventually([&] { return ended_.load(); }));
    thread_.join();
  }

  boost::asio::io_context io_;
  testing::FakeWebSocket socket_{io_.get_executor()};
  std::atomic<bool> ended_{false};
  std::thread thread_;
  std::ostringstream log_;
};

TEST_F(BridgeTest, AppNotListeningGetsTheErrorFrameThenAClose) {
  // The server's destruction frees a port that was just in use, so a connection to it is refused.
  uint16_t port = 0;
  {
    FakeFrameServer vanished;
    port = vanished.port();
  }
  start(port, kScreenBridge);
  auto frame = socket_.next_sent(10s);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->kind, Kind::kBinary);
  // Five header bytes, the type 7 and a big-endian length of 0x48 = 72, then 72 bytes of JSON.
  ASSERT_EQ(frame->data.size(), 77u);
  EXPECT_EQ(frame->data.substr(0, 5), std::string("\x07\x00\x00\x00\x48", 5));
  EXPECT_EQ(frame->data.substr(5),
            R"({"message":"Tavlo isn't running on the Mac. Open it from Applications."})");
  wait_ended();
  EXPECT_EQ(socket_.closes(), 1);
  EXPECT_FALSE(socket_.next_sent(0ms));
  EXPECT_EQ(log_.str(), "");
}

TEST_F(BridgeTest, WritesTheHelloFirstThenCopiesBytesBothWays) {
  FakeFrameServer app;
  start(app.port());
  auto connection = app.accept();
  ASSERT_TRUE(connection);
  auto hello = connection->read_exact(48);
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->substr(0, 5), std::string("\x14\x00\x00\x00\x2b", 5));
  EXPECT_EQ(hello->substr(5), std::string(R"({"code":")") + kCode + R"("})");
  EXPECT_EQ(socket_.max_message(), 1024u * 1024u);

  // Text from the phone reaches nothing; binary goes through unchanged.
  socket_.phone_sends(Kind::kText, "typed as text");
  socket_.phone_sends(Kind::kBinary, std::string("\x01\x00\x00\x00\x02hi", 7));
  // These seven bytes come first after the hello, which also shows that the text message before
  // them was dropped.
  EXPECT_EQ(connection->read_exact(7), std::string("\x01\x00\x00\x00\x02hi", 7));

  // One large write of the app reaches the phone in pieces of at most 256 KiB.
  std::string burst(300'000, '\0');
  // The pattern repeats every 251 bytes, and 256 KiB is not a multiple of that, so a lost or
  // repeated full piece would show in the comparison.
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = char(i * 7 % 251);
  ASSERT_TRUE(connection->write(burst));
  std::string received;
  int messages = 0;
  while (received.size() < burst.size()) {
    auto message = socket_.next_sent(10s);
    ASSERT_TRUE(message);
    EXPECT_EQ(message->kind, Kind::kBinary);
    EXPECT_LE(message->data.size(), kReadBuffer);
    received += message->data;
    ++messages;
  }
  // 300,000 bytes exceed one piece of 262,144. TCP may split them further, so only the lower bound
  // is certain.
  EXPECT_GE(messages, 2);
  EXPECT_EQ(received, burst);
  EXPECT_EQ(tavlo::testing::countOf(log_.str(), "terminal started for 'Phone'"), 1);
}

TEST_F(BridgeTest, PhoneEndingClosesTheAppConnection) {
  FakeFrameServer app;
  start(app.port(), kScreenBridge);
  auto connection = app.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->read_exact(48));
  socket_.phone_ends();
  EXPECT_TRUE(connection->wait_end());
  wait_ended();
  EXPECT_EQ(tavlo::testing::countOf(log_.str(), "screen stream ended for 'Phone'"), 1);
}

TEST_F(BridgeTest, AppEndingPassesItsLastFrameAndClosesThePhone) {
  FakeFrameServer app;
  start(app.port());
  auto connection = app.accept();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->read_exact(48));
  std::string paused = R"({"code":"paused","message":"Remote access is paused on the Mac."})";
  // The explicit length 4 keeps the zero bytes, at which a plain literal would end. The JSON is 65
  // bytes long, so the last byte of the length is enough to hold it.
  std::string frame = std::string("\x07\x00\x00\x00", 4) + char(paused.size()) + paused;
  ASSERT_TRUE(connection->write(frame));
  connection->close();
  std::string received;
  while (received.size() < frame.size()) {
    auto message = socket_.next_sent(10s);
    ASSERT_TRUE(message);
    received += message->data;
  }
  EXPECT_EQ(received, frame);
  ASSERT_TRUE(socket_.wait_closed(10s));
  // The phone's answer to the close ends the other direction.
  socket_.phone_ends();
  wait_ended();
  EXPECT_EQ(tavlo::testing::countOf(log_.str(), "terminal ended for 'Phone'"), 1);
}

TEST(StreamProbe, TellsWhetherTheStreamServerAccepts) {
  auto probe = [](uint16_t port) {
    boost::asio::io_context io;
    auto result = boost::asio::co_spawn(io, probe_stream_server(port), boost::asio::use_future);
    // Must run before `get()`: the probe makes progress only on this thread, and waiting for the
    // future first would block for good.
    io.run();
    return result.get();
  };
  FakeFrameServer app;
  EXPECT_TRUE(probe(app.port()));
  auto connection = app.accept();
  ASSERT_TRUE(connection);
  // The probe sends nothing and closes at once.
  EXPECT_EQ(connection->read_some(16, 2s), "");
  uint16_t closed_port = app.port();
  {
    FakeFrameServer other;
    closed_port = other.port();
  }
  EXPECT_FALSE(probe(closed_port));
}

}  // namespace
}  // namespace tavlod::app_link
