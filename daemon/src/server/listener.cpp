#include "daemon/src/server/listener.h"

#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/src/core/log.h"

namespace tavlod::server {

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
constexpr int kBacklog = 128;
// After a failed accept (out of descriptors, most often) the loop pauses instead of spinning.
constexpr auto kAcceptRetryDelay = 100ms;

// The loopback router's clients are the app and the hook sub-command: a handful at a time.
constexpr std::size_t kLoopbackConnections = 32;
// Descriptors kept for all but the phone's connections: the loopback listener's connections, the
// files handlers open, the pipes of the programs the daemon runs, logs, Bonjour, the runtime.
constexpr uint64_t kReservedDescriptors = kLoopbackConnections + 64;
// A phone connection may hold a second descriptor for as long as it lives: its connection to the
// app (a screen or terminal bridge, a forwarded transfer).
constexpr uint64_t kDescriptorsPerPhoneConnection = 2;
// Far more than the few phones of one household open; each TLS connection costs memory too.
constexpr std::size_t kMaxPhoneConnections = 512;
// A phone opens a few connections at a time (requests, the live channel, screen, terminal); the
// cap keeps one client from taking every connection from the others.
constexpr std::size_t kConnectionsPerAddress = 32;
// Whatever the descriptor limit, a few phone connections are always served.
constexpr std::size_t kMinPhoneConnections = 8;
// A listener with no more than this share of its places free (one in four) counts as crowded.
constexpr std::size_t kCrowdedShare = 4;

void report_task_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core::log::error("tavlod::server", "connection task failed: {}", e.what());
  }
}

void set_close_on_exec(int fd) {
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

// The connections a listener serves at the moment, in total and by peer address.
// Thread-safe: connections end on their own strands; every member takes `mutex_` briefly.
class ConnectionCount {
 public:
  explicit ConnectionCount(ConnectionLimits limits) : limits_(limits) {}

  // Counts a connection from `address`; false, counting nothing, when a cap is reached.
  bool admit(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    if (total_ >= limits_.total) return false;
    if (limits_.per_address > 0 && by_address_[address] >= limits_.per_address) return false;
    ++total_;
    if (limits_.per_address > 0) ++by_address_[address];
    return true;
  }

  // Whether no more than a quarter of the places are free.
  bool crowded() {
    std::lock_guard lock(mutex_);
    return limits_.total - total_ <= limits_.total / kCrowdedShare;
  }

  void release(const asio::ip::address& address) {
    std::lock_guard lock(mutex_);
    --total_;
    if (limits_.per_address == 0) return;
    auto it = by_address_.find(address);
    if (it != by_address_.end() && --it->second == 0) by_address_.erase(it);
  }

 private:
  std::mutex mutex_;
  const ConnectionLimits limits_;
  std::size_t total_ = 0;
  std::map<asio::ip::address, std::size_t> by_address_;
};

// Frees a connection's place in the count when its task ends, however it ends.
class Admission {
 public:
  Admission(std::shared_ptr<ConnectionCount> count, asio::ip::address address)
      : count_(std::move(count)), address_(std::move(address)) {}
  ~Admission() { count_->release(address_); }
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

 private:
  std::shared_ptr<ConnectionCount> count_;
  asio::ip::address address_;
};

asio::awaitable<void> serve_admitted(ConnectionServer serve, tcp::socket socket,
                                     std::shared_ptr<ConnectionCount> count,
                                     asio::ip::address address) {
  Admission admission(count, std::move(address));
  // (GCC 12 mishandles temporaries in a co_await expression: the function is a named local.)
  Crowded crowded = [count] { return count->crowded(); };
  co_await serve(std::move(socket), std::move(crowded));
}

}  // namespace

tavlo::Result<tcp::acceptor> bind_listener(const asio::any_io_executor& executor,
                                           const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) {
    set_close_on_exec(acceptor.native_handle());
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  }
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return tavlo::Error{ec.message(), ec.value(), tavlo::Error::Kind::kSystem};
  return acceptor;
}

asio::awaitable<void> accept_forever(tcp::acceptor& acceptor, ConnectionLimits limits,
                                     ConnectionServer serve, ConnectionPlacement place) {
  auto count = std::make_shared<ConnectionCount>(limits);
  for (;;) {
    asio::any_io_executor home =
        place ? place() : asio::any_io_executor(asio::make_strand(acceptor.get_executor()));
    auto [ec, socket] = co_await acceptor.async_accept(home, kAwait);
    if (ec) {
      asio::steady_timer pause(acceptor.get_executor(), kAcceptRetryDelay);
      co_await pause.async_wait(kAwait);
      continue;
    }
    set_close_on_exec(socket.native_handle());
    boost::system::error_code ignored;
    // Replies and frames are written whole; none should wait for the peer's acknowledgement.
    socket.set_option(tcp::no_delay(true), ignored);
    boost::system::error_code peer_ec;
    auto peer = socket.remote_endpoint(peer_ec);
    if (peer_ec || !count->admit(peer.address())) continue;  // the socket closes here
    auto executor = socket.get_executor();
    asio::co_spawn(executor, serve_admitted(serve, std::move(socket), count, peer.address()),
                   report_task_failure);
  }
}

uint64_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return uint64_t(limit.rlim_cur);
}

ConnectionLimits phone_connection_limits(uint64_t descriptor_limit) {
  uint64_t spare =
      descriptor_limit > kReservedDescriptors ? descriptor_limit - kReservedDescriptors : 0;
  std::size_t total = std::size_t(std::clamp<uint64_t>(spare / kDescriptorsPerPhoneConnection,
                                                       kMinPhoneConnections, kMaxPhoneConnections));
  return ConnectionLimits{total, std::min(total, kConnectionsPerAddress)};
}

ConnectionLimits loopback_connection_limits() {
  return ConnectionLimits{kLoopbackConnections, 0};
}

}  // namespace tavlod::server
