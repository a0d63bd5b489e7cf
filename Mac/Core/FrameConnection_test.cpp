#include "Mac/Core/FrameConnection.h"

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/frame.h"
#include "tests/support/raw_http.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::connectLoopback;
using testing::eventually;
using testing::receiveAll;
using testing::sendAll;
using End = FrameConnection::End;
using tcp = asio::ip::tcp;

std::string encoded(uint8_t type, std::string_view payload) {
  return *encode_frame(type, payload);
}

// Every frame in `bytes`, which must hold whole frames only.
std::vector<Frame> decoded(std::string_view bytes) {
  FrameReader reader(std::size_t(1) << 30);
  reader.append(bytes);
  std::vector<Frame> frames;
  Frame frame;
  while (reader.next(frame) == FrameReader::Status::kFrame) frames.push_back(frame);
  EXPECT_EQ(reader.buffered(), 0u) << "a frame was cut short";
  return frames;
}

// One connection on an I/O context served by two threads, with a plain blocking socket as its
// peer. Records the events; an end closes the connection at once unless a test says otherwise.
class FrameConnectionTest : public ::testing::Test {
 protected:
  ~FrameConnectionTest() override {
    onStrand([this] {
      if (connection_) connection_->closeNow();
    });
    if (peer_ >= 0) ::close(peer_);
    work_.reset();
    for (auto& thread : threads_) thread.join();
  }

  // Connects the peer and starts the connection. With `socketBuffers`, both ends' kernel buffers
  // are that small, so what the kernel takes in before the peer reads can't be most of a queue.
  void open(FrameConnection::Options options, int socketBuffers = 0) {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    peer_ = connectLoopback(acceptor.local_endpoint().port());
    ASSERT_GE(peer_, 0);
    tcp::socket socket(strand_);
    acceptor.accept(socket);
    if (socketBuffers > 0) {
      ASSERT_EQ(::setsockopt(peer_, SOL_SOCKET, SO_RCVBUF, &socketBuffers, sizeof socketBuffers),
                0);
      socket.set_option(asio::socket_base::send_buffer_size(socketBuffers));
    }
    connection_ = FrameConnection::make(strand_, std::move(socket), options);
    FrameConnection::Events events;
    events.frame = [this, owner = owner_](Frame& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      if (onFrame_) onFrame_(frame);
    };
    events.ended = [this, owner = owner_](End why) {
      {
        std::lock_guard lock(mutex_);
        ends_.push_back(why);
      }
      if (closeOnEnd_) connection_->closeNow();
    };
    events.written = [this, owner = owner_](std::size_t bytes) {
      std::lock_guard lock(mutex_);
      written_ += bytes;
    };
    onStrand([&] { connection_->start(std::move(events)); });
    owner_.reset();
  }

  // Runs `work` on the connection's strand and returns once it has run.
  void onStrand(const std::function<void()>& work) {
    std::promise<void> done;
    asio::post(strand_, [&] {
      work();
      done.set_value();
    });
    done.get_future().wait();
  }

  std::vector<Frame> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<End> ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }

  // True once the connection has let go of its events and, with them, of what they hold.
  bool eventsReleased() {
    return eventually([&] { return released_.expired(); });
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  FrameConnection::Strand strand_ = asio::make_strand(io_);
  std::vector<std::thread> threads_ = [this] {
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io_.run(); });
    return threads;
  }();
  // Stands for the owner the events hold.
  std::shared_ptr<int> owner_ = std::make_shared<int>(0);
  std::weak_ptr<int> released_ = owner_;
  int peer_ = -1;
  std::shared_ptr<FrameConnection> connection_;
  bool closeOnEnd_ = true;

  std::mutex mutex_;
  std::function<void(Frame&)> onFrame_;  // runs on the strand, under mutex_
  std::vector<Frame> frames_;
  std::vector<End> ends_;
  std::size_t written_ = 0;
};

// Reads as small as one byte cut the stream at every place: inside a header, between header and
// payload, inside a payload, and between frames.
class FramesSplitAcrossReads : public FrameConnectionTest,
                               public ::testing::WithParamInterface<std::size_t> {};

TEST_P(FramesSplitAcrossReads, ComeOutWholeAndInOrder) {
  open({.maxPayload = 1024, .readSize = GetParam()});
  const std::vector<std::pair<uint8_t, std::string>> sent = {{20, R"({"code":"x"})"},
                                                             {1, ""},
                                                             {2, std::string(300, 'a')},
                                                             {255, "\x00\x01\x02"},
                                                             {3, "z"}};
  std::string bytes;
  for (const auto& [type, payload] : sent) bytes += encoded(type, payload);
  ASSERT_TRUE(sendAll(peer_, bytes));

  ASSERT_TRUE(eventually([&] { return frames().size() == sent.size(); }));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames()[i].type, sent[i].first) << i;
    EXPECT_EQ(frames()[i].payload, sent[i].second) << i;
  }
  EXPECT_TRUE(ends().empty());
}

INSTANTIATE_TEST_SUITE_P(ReadSizes, FramesSplitAcrossReads,
                         ::testing::Values(1, 2, 3, 4, 5, 6, 7, 301, 65'536));

TEST_F(FrameConnectionTest, AFrameOverTheCapEndsTheConnectionBeforeItsPayloadArrives) {
  // The owner raises the cap after the first frame, as a server does once a peer is admitted.
  onFrame_ = [this](Frame&) { connection_->setMaxPayload(32); };
  open({.maxPayload = 16});
  std::string header = encoded(9, std::string(33, 'x')).substr(0, kFrameHeaderSize);
  ASSERT_TRUE(sendAll(
      peer_, encoded(20, std::string(16, 'a')) + encoded(1, std::string(32, 'b')) + header));

  ASSERT_TRUE(eventually([&] { return !ends().empty(); }));
  EXPECT_EQ(ends(), std::vector<End>{End::frameTooLarge});
  ASSERT_EQ(frames().size(), 2u);
  EXPECT_EQ(frames()[1].payload, std::string(32, 'b'));
  // The end closed the connection: the peer sees it, and nothing more is reported.
  EXPECT_EQ(receiveAll(peer_).bytes, "");
  EXPECT_TRUE(eventsReleased());
  EXPECT_EQ(frames().size(), 2u);
  EXPECT_EQ(ends().size(), 1u);
}

TEST_F(FrameConnectionTest, APeerThatHangsUpIsReportedOnceAfterItsLastFrame) {
  open({.maxPayload = 1024});
  ASSERT_TRUE(sendAll(peer_, encoded(1, "last")));
  ::shutdown(peer_, SHUT_WR);

  ASSERT_TRUE(eventually([&] { return !ends().empty(); }));
  EXPECT_EQ(ends(), std::vector<End>{End::peerClosed});
  ASSERT_EQ(frames().size(), 1u);
  EXPECT_EQ(frames()[0].payload, "last");
  EXPECT_TRUE(eventsReleased());
}

TEST_F(FrameConnectionTest, FramesPostedFromSeveralThreadsGoOutWholeAndEachThreadsInOrder) {
  open({.maxPayload = 1024, .framesPerWrite = 64});
  constexpr int kThreads = 4;
  constexpr int kFramesEach = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([this, t] {
      for (int i = 0; i < kFramesEach; ++i)
        connection_->post(encoded(uint8_t(t), std::to_string(i) + std::string(i % 97, '.')));
    });
  for (auto& sender : senders) sender.join();
  onStrand([this] { connection_->closeAfterWrites(); });

  std::vector<Frame> received = decoded(receiveAll(peer_).bytes);
  ASSERT_EQ(received.size(), std::size_t(kThreads * kFramesEach));
  std::map<uint8_t, int> next;
  for (const Frame& frame : received) {
    int number = std::stoi(frame.payload);
    ASSERT_EQ(number, next[frame.type]++) << "from thread " << int(frame.type);
    EXPECT_EQ(frame.payload.size(), std::to_string(number).size() + std::size_t(number % 97));
  }
}

// A backed-up queue that the peer then takes: every queued frame reaches it, none queued after
// the close does, no frame it sends after the close is handed over, and the socket goes once the
// peer hangs up.
TEST_F(FrameConnectionTest, CloseAfterWritesDeliversEverythingQueuedThenLetsGo) {
  open({.maxPayload = 1024, .framesPerWrite = 64, .linger = 60s});
  std::string expected;
  onStrand([&] {
    for (int i = 0; i < 64; ++i) {
      std::string frame = encoded(4, std::string(65'536, char('a' + i % 26)));
      expected += frame;
      connection_->send(std::move(frame));
    }
    EXPECT_GT(connection_->queuedBytes(), 0u);
    connection_->closeAfterWrites();
    connection_->send(encoded(5, "too late"));
    EXPECT_TRUE(connection_->isClosed());
  });
  ASSERT_TRUE(sendAll(peer_, encoded(1, "after the close")));

  testing::Received received = receiveAll(peer_);
  EXPECT_EQ(received.error, 0);
  EXPECT_TRUE(received.bytes == expected) << received.bytes.size() << " of " << expected.size();
  ::close(std::exchange(peer_, -1));
  EXPECT_TRUE(eventsReleased());
  EXPECT_TRUE(frames().empty());
  EXPECT_TRUE(ends().empty());
}

TEST_F(FrameConnectionTest, CloseAfterWritesLetsGoAfterTheLingerWhenThePeerNeverHangsUp) {
  open({.maxPayload = 1024, .linger = 20ms});
  onStrand([&] {
    connection_->send(encoded(1, "bye"));
    connection_->closeAfterWrites();
  });
  EXPECT_EQ(receiveAll(peer_).bytes, encoded(1, "bye"));
  EXPECT_TRUE(eventsReleased());
}

TEST_F(FrameConnectionTest, TheDrainCallbackRunsOnceWhenTheQueueFirstComesDownToItsThreshold) {
  // Loopback's default buffers can take in most of the 4 MiB queued below before the peer reads.
  open({.maxPayload = 1024}, 64 * 1024);
  constexpr std::size_t kFrameSize = kFrameHeaderSize + 65'536;
  constexpr std::size_t kThreshold = 256 * 1024;
  constexpr std::size_t kFrames = 64;
  std::vector<std::size_t> queuedWhenDrained;  // strand only
  auto drained = [&] { queuedWhenDrained.push_back(connection_->queuedBytes()); };
  auto drainedSoFar = [&] {
    std::vector<std::size_t> copy;
    onStrand([&] { copy = queuedWhenDrained; });
    return copy;
  };
  auto written = [&] {
    std::lock_guard lock(mutex_);
    return written_;
  };
  onStrand([&] {
    for (std::size_t i = 0; i < kFrames; ++i)
      connection_->send(encoded(4, std::string(65'536, 'q')));
    connection_->whenDrained(kThreshold, drained);
  });
  EXPECT_TRUE(drainedSoFar().empty());

  std::size_t taken = 0;
  char buffer[65'536];
  while (taken < kFrames * kFrameSize) {
    ssize_t n = ::recv(peer_, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    taken += std::size_t(n);
  }
  ASSERT_TRUE(eventually([&] { return written() == kFrames * kFrameSize; }));
  // One frame a write: the first write that brings the queue to the threshold leaves three frames.
  EXPECT_EQ(drainedSoFar(), std::vector<std::size_t>{3 * kFrameSize});

  // With the queue under the threshold already, it runs straight away, and once only.
  onStrand([&] {
    queuedWhenDrained.clear();
    connection_->whenDrained(kThreshold, drained);
  });
  ASSERT_TRUE(eventually([&] { return !drainedSoFar().empty(); }));
  std::string more = encoded(1, "one more");
  onStrand([&] { connection_->send(more); });
  ASSERT_TRUE(eventually([&] { return written() == kFrames * kFrameSize + more.size(); }));
  EXPECT_EQ(drainedSoFar(), std::vector<std::size_t>{0});
}

// Closing at once while frames wait behind a peer that reads nothing, straight away or after a
// close that was waiting for them: the peer is cut off, and the connection, its queue and what
// its events hold are all let go.
class CloseNow : public FrameConnectionTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CloseNow, WithWritesPendingLetsEverythingGo) {
  bool afterCloseAfterWrites = GetParam();
  open({.maxPayload = 1024, .framesPerWrite = 64});
  std::weak_ptr<FrameConnection> connection = connection_;
  onStrand([&] {
    for (int i = 0; i < 256; ++i) connection_->send(encoded(4, std::string(65'536, 'c')));
    if (afterCloseAfterWrites) connection_->closeAfterWrites();
    connection_->closeNow();
    connection_->send(encoded(5, "ignored"));
    connection_->whenDrained(0, [] { ADD_FAILURE() << "drained after closing"; });
  });
  connection_.reset();

  testing::Received received = receiveAll(peer_);
  EXPECT_LT(received.bytes.size(), 256u * 65'536);
  EXPECT_TRUE(eventsReleased());
  EXPECT_TRUE(eventually([&] { return connection.expired(); }));
  EXPECT_TRUE(ends().empty());
}

INSTANTIATE_TEST_SUITE_P(AtOnceOrWhileFlushing, CloseNow, ::testing::Bool());

TEST_F(FrameConnectionTest, APeerThatResetsWhileWritesArePendingIsReportedOnce) {
  open({.maxPayload = 1024, .framesPerWrite = 4});
  onStrand([&] {
    for (int i = 0; i < 256; ++i) connection_->send(encoded(4, std::string(65'536, 'r')));
  });
  linger reset{1, 0};
  ::setsockopt(peer_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(std::exchange(peer_, -1));

  ASSERT_TRUE(eventually([&] { return !ends().empty(); }));
  EXPECT_TRUE(eventsReleased());
  ASSERT_EQ(ends().size(), 1u);
  EXPECT_TRUE(ends()[0] == End::peerClosed || ends()[0] == End::writeFailed);
}

}  // namespace
}  // namespace tavlo
