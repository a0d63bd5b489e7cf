#include "Mac/Core/LoopbackListener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "tests/support/wait.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::eventually;
using Stage = LoopbackListener::Stage;

// A port on 127.0.0.1 held by a plain socket until `release`.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 1);
    // The address was bound with `sin_port` still 0, so the system picked a free port; it has to
    // be read back to be known.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~HeldPort() { release(); }
  uint16_t port() const { return port_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    // Forgetting the descriptor makes a second call harmless: after a test's own `release`, the
    // destructor would otherwise close a number that may by then belong to another socket.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

LoopbackListener::Options onPort(uint16_t port, std::chrono::milliseconds retryDelay,
                                 bool retryBind) {
  LoopbackListener::Options options;
  options.port = port;
  options.retryDelay = retryDelay;
  options.retryBind = retryBind;
  return options;
}

// Returns a connected descriptor that the caller closes, or -1. Success only means the kernel
// completed the connection, possibly before the accept loop has taken it, so tests wait for the
// `accepted` event separately.
int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs a listener on an I/O context of its own and records what it reports.
class LoopbackListenerTest : public ::testing::Test {
 protected:
  ~LoopbackListenerTest() override {
    // The order matters: `run` returns only when no work is left, so the listener is stopped and
    // the work guard dropped before the join. An accept loop still waiting would keep the thread,
    // and so the join, from ending.
    asio::post(io_, [this] {
      if (listener_) listener_->stop();
    });
    work_.reset();
    thread_.join();
  }

  void start(LoopbackListener::Options options) {
    LoopbackListener::Events events;
    events.listening = [this](uint16_t port) {
      std::lock_guard lock(mutex_);
      listening_.push_back(port);
    };
    events.failed = [this](const boost::system::error_code&, Stage stage, bool retrying) {
      std::lock_guard lock(mutex_);
      failures_.push_back({stage, retrying});
    };
    events.accepted = [this](asio::ip::tcp::socket socket) {
      std::lock_guard lock(mutex_);
      // Read before the move below, which leaves `socket` without a descriptor. Both vectors grow
      // under one lock, so a test that sees the flags also finds the socket in `accepted_`.
      acceptedFlags_.push_back(::fcntl(socket.native_handle(), F_GETFD));
      accepted_.push_back(std::move(socket));
    };
    // The listener is made and started on the context's thread, as its executor rule asks; `start`
    // here returns before either has happened.
    asio::post(io_, [this, options, events] {
      listener_ = LoopbackListener::make(io_.get_executor(), options, events);
      listener_->start();
    });
  }

  std::vector<uint16_t> listening() {
    std::lock_guard lock(mutex_);
    return listening_;
  }
  std::vector<std::pair<Stage, bool>> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  std::vector<int> acceptedFlags() {
    std::lock_guard lock(mutex_);
    return acceptedFlags_;
  }
  // Whether each accepted socket sends small writes at once (TCP_NODELAY).
  std::vector<bool> acceptedWithoutDelay() {
    std::lock_guard lock(mutex_);
    std::vector<bool> without;
    for (auto& socket : accepted_) {
      asio::ip::tcp::no_delay option;
      socket.get_option(option);
      without.push_back(option.value());
    }
    return without;
  }

  // Declared before the listener and the accepted sockets, so it is destroyed after them; they are
  // bound to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  // Starts after `work_` exists, since `run` would return at once on a context without work. The
  // members below are not yet built at that moment, which is fine as nothing that uses them is
  // posted before `start`.
  std::thread thread_{[this] { io_.run(); }};
  std::shared_ptr<LoopbackListener> listener_;

  std::mutex mutex_;
  std::vector<uint16_t> listening_;
  std::vector<std::pair<Stage, bool>> failures_;
  std::vector<int> acceptedFlags_;
  std::vector<asio::ip::tcp::socket> accepted_;
};

TEST_F(LoopbackListenerTest, HandsOverEveryConnectionCloseOnExec) {
  start({});
  ASSERT_TRUE(eventually([&] { return listening().size() == 1; }));
  uint16_t port = listening()[0];
  EXPECT_NE(port, 0);

  int first = connectTo(port);
  int second = connectTo(port);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ASSERT_TRUE(eventually([&] { return acceptedFlags().size() == 2; }));
  for (int flags : acceptedFlags()) EXPECT_TRUE(flags & FD_CLOEXEC);
  EXPECT_TRUE(failures().empty());
  ::close(first);
  ::close(second);
}

TEST_F(LoopbackListenerTest, HandsOverEveryConnectionWithoutNagleDelay) {
  start({});
  ASSERT_TRUE(eventually([&] { return listening().size() == 1; }));
  int client = connectTo(listening()[0]);
  ASSERT_GE(client, 0);
  ASSERT_TRUE(eventually([&] { return acceptedFlags().size() == 1; }));
  EXPECT_EQ(acceptedWithoutDelay(), std::vector<bool>{true});
  ::close(client);
}

TEST_F(LoopbackListenerTest, APortInUseIsRetriedUntilItIsFree) {
  HeldPort held;
  auto options = onPort(held.port(), 20ms, true);
  start(options);
  // The first failure comes from `start` itself; a second one can only come from a retry, and
  // shows that a failed retry leads to another.
  ASSERT_TRUE(eventually([&] { return failures().size() >= 2; }));
  EXPECT_EQ(failures()[0], std::make_pair(Stage::bind, true));
  EXPECT_TRUE(listening().empty());

  held.release();
  ASSERT_TRUE(eventually([&] { return listening().size() == 1; }));
  EXPECT_EQ(listening()[0], options.port);
  int client = connectTo(options.port);
  EXPECT_GE(client, 0);
  EXPECT_TRUE(eventually([&] { return acceptedFlags().size() == 1; }));
  ::close(client);
}

TEST_F(LoopbackListenerTest, APortInUseIsReportedOnceWhenBindingIsNotRetried) {
  HeldPort held;
  // With a delay of 1 ms, a retry made in spite of `retryBind` being false would follow almost at
  // once and add a second failure while the port is held.
  start(onPort(held.port(), 1ms, false));
  ASSERT_TRUE(eventually([&] { return failures().size() == 1; }));
  EXPECT_EQ(failures()[0], std::make_pair(Stage::bind, false));

  // Nothing is due: the port coming free changes nothing until the owner starts again.
  held.release();
  asio::post(io_, [this] { listener_->start(); });
  ASSERT_TRUE(eventually([&] { return listening().size() == 1; }));
  EXPECT_EQ(failures().size(), 1u);
}

}  // namespace
}  // namespace tavlo
