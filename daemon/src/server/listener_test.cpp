#include "daemon/src/server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace tavlod::server {
namespace {

namespace asio = boost::asio;
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// What the serving side saw of an accepted socket.
struct AcceptedSocket {
  bool close_on_exec = false;
  bool no_delay = false;
  // Whether the listener counted as crowded once this connection was admitted.
  bool crowded = false;
};

struct Seen {
  std::mutex mutex;
  std::vector<AcceptedSocket> sockets;
};

// Notes what the socket is like, says "x" so the client knows it is served, then holds the
// connection until the client closes it.
asio::awaitable<void> note_and_hold(std::shared_ptr<Seen> seen, tcp::socket socket,
                                    Crowded crowded) {
  int fd = socket.native_handle();
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length);
  {
    std::lock_guard lock(seen->mutex);
    seen->sockets.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, no_delay != 0, crowded()});
  }
  co_await asio::async_write(socket, asio::buffer("x", 1), kAwait);
  char byte;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(&byte, 1), kAwait);
    if (ec) co_return;
  }
}

// A listener on 127.0.0.1 with a free port, accepting on a thread of its own.
class Listening {
 public:
  explicit Listening(ConnectionLimits limits) {
    auto acceptor =
        bind_listener(io_.get_executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    EXPECT_TRUE(acceptor) << acceptor.error().message;
    acceptor_.emplace(std::move(*acceptor));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(io_,
                   accept_forever(*acceptor_, limits,
                                  [seen = seen_](tcp::socket socket, Crowded crowded) {
                                    return note_and_hold(seen, std::move(socket),
                                                         std::move(crowded));
                                  }),
                   asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Listening() {
    io_.stop();
    thread_.join();
  }

  uint16_t port() const { return port_; }
  int acceptor_fd() { return acceptor_->native_handle(); }
  std::vector<AcceptedSocket> seen() {
    std::lock_guard lock(seen_->mutex);
    return seen_->sockets;
  }

 private:
  asio::io_context io_;
  std::optional<tcp::acceptor> acceptor_;
  uint16_t port_ = 0;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::thread thread_;
};

// A client connection from `source` (a loopback address) to 127.0.0.1:`port`; reads give up
// after 10 s.
class Client {
 public:
  Client(const char* source, uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from), 0) << source;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    timeval timeout{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Whether the server serves this connection (it says "x") rather than closing it at once.
  bool served() {
    char byte = 0;
    return ::recv(fd_, &byte, 1, 0) == 1 && byte == 'x';
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

TEST(Listener, TheListeningAndEveryAcceptedSocketAreCloseOnExecWithNoDelay) {
  Listening listening(ConnectionLimits{8, 0});
  EXPECT_TRUE(::fcntl(listening.acceptor_fd(), F_GETFD) & FD_CLOEXEC);
  Client first("127.0.0.1", listening.port());
  Client second("127.0.0.1", listening.port());
  ASSERT_TRUE(first.served());
  ASSERT_TRUE(second.served());
  auto seen = listening.seen();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& socket : seen) {
    EXPECT_TRUE(socket.close_on_exec);
    EXPECT_TRUE(socket.no_delay);
  }
}

struct CapCase {
  const char* name;
  ConnectionLimits limits;
  // Connections opened one after another, each from its address, and whether each is served.
  std::vector<std::pair<const char*, bool>> connections;
};

void PrintTo(const CapCase& c, std::ostream* os) {
  *os << c.name;
}

class ListenerCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(ListenerCaps, ServesConnectionsWithinTheCapsAndClosesTheRest) {
  Listening listening(GetParam().limits);
  std::vector<std::unique_ptr<Client>> clients;
  for (const auto& [source, expected] : GetParam().connections) {
    clients.push_back(std::make_unique<Client>(source, listening.port()));
    EXPECT_EQ(clients.back()->served(), expected)
        << "connection " << clients.size() << " from " << source;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenerCaps,
    ::testing::Values(
        CapCase{
            "total",
            {3, 0},
            {{"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.1", true}, {"127.0.0.3", false}}},
        CapCase{"per_address",
                {4, 2},
                {{"127.0.0.1", true},
                 {"127.0.0.1", true},
                 {"127.0.0.1", false},
                 {"127.0.0.2", true},
                 {"127.0.0.2", true}}},
        CapCase{
            "total_before_per_address",
            {3, 2},
            {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.2", true}, {"127.0.0.2", false}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Listener, AConnectionThatEndsFreesItsPlace) {
  Listening listening(ConnectionLimits{2, 1});
  auto first = std::make_unique<Client>("127.0.0.1", listening.port());
  ASSERT_TRUE(first->served());
  Client refused("127.0.0.1", listening.port());
  EXPECT_FALSE(refused.served());
  first->close();
  // The place is freed once the server has seen the close; until then a newcomer is turned away.
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    Client next("127.0.0.1", listening.port());
    served = next.served();
  }
  EXPECT_TRUE(served);
}

// With a quarter of its places or fewer free, a listener is crowded; a place freed ends that.
TEST(Listener, IsCrowdedWithAQuarterOfItsPlacesFree) {
  Listening listening(ConnectionLimits{8, 0});
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Client>("127.0.0.1", listening.port()));
    ASSERT_TRUE(clients.back()->served());
  }
  auto seen = listening.seen();
  ASSERT_EQ(seen.size(), 8u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].crowded, i >= 5) << "connection " << i + 1;
  }
  for (int i = 0; i < 4; ++i) clients[i]->close();
  // A newcomer is served once the server has seen the closes, and finds room.
  bool roomy = false;
  for (int attempt = 0; attempt < 500 && !roomy; ++attempt) {
    Client next("127.0.0.1", listening.port());
    roomy = next.served() && !listening.seen().back().crowded;
  }
  EXPECT_TRUE(roomy);
}

TEST(DescriptorLimit, RaisesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max <= 256) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  rlimit lowered = before;
  lowered.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(raise_descriptor_limit(), uint64_t(before.rlim_max));
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(DescriptorLimit, ThePhoneCapsFitTheLimitAndGrowWithIt) {
  ConnectionLimits previous{};
  for (uint64_t limit : {16ull, 256ull, 1024ull, 65536ull, 1ull << 20}) {
    SCOPED_TRACE(limit);
    auto limits = phone_connection_limits(limit);
    EXPECT_GT(limits.per_address, 0u);
    EXPECT_LE(limits.per_address, limits.total);
    EXPECT_GE(limits.total, previous.total);
    // From the limit a LaunchAgent gets on, every connection and the app connection it may hold
    // fit with room to spare.
    if (limit >= 256) EXPECT_LE(2 * limits.total, limit - 64);
    previous = limits;
  }
}

}  // namespace
}  // namespace tavlod::server
