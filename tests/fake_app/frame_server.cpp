/*
 * Plays the server side of a plain TCP conversation on the caller's thread. FakeFrameServer
 * listens on loopback, and its accept() hands each connection over as a FrameConnection that owns
 * the descriptor. Reads first wait in readable() against a deadline fixed at the start of the
 * call, so a peer that sends slowly, byte by byte, cannot stretch the wait.
 */
#include "tests/fake_app/frame_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "tests/support/raw_http.h"

namespace tavlo::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Waits until `fd` is readable; false when `deadline` passes first.
bool readable(int fd, Clock::time_point deadline) {
  // The time left is worked out afresh in each round, so signals that interrupt poll() do not
  // restart the wait. A hang-up or socket error also counts as readable; the recv() that follows
  // tells which it is.
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd entry{fd, POLLIN, 0};
    int ready = ::poll(&entry, 1, int(left.count()));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return false;
  }
}

}  // namespace

FrameConnection::~FrameConnection() {
  close();
}

std::optional<std::string> FrameConnection::read_exact(std::size_t count,
                                                       std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  std::string bytes;
  while (bytes.size() < count) {
    if (!readable(fd_, deadline)) return std::nullopt;
    char buffer[65536];
    std::size_t want = std::min(sizeof buffer, count - bytes.size());
    ssize_t n = ::recv(fd_, buffer, want, 0);
    if (n < 0 && errno == EINTR) continue;
    // As on a timeout, the bytes gathered so far are dropped: with 10 wanted and 6 received, those
    // 6 are gone and a later read starts behind them.
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, std::size_t(n));
  }
  return bytes;
}

std::string FrameConnection::read_some(std::size_t limit, std::chrono::milliseconds wait) {
  if (!readable(fd_, Clock::now() + wait)) return "";
  std::string bytes(limit, '\0');
  ssize_t n = ::recv(fd_, bytes.data(), limit, 0);
  bytes.resize(n > 0 ? std::size_t(n) : 0);
  return bytes;
}

bool FrameConnection::write(std::string_view bytes) {
  return sendAll(fd_, bytes);
}

bool FrameConnection::wait_end(std::chrono::milliseconds wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    if (!readable(fd_, deadline)) return false;
    char buffer[65536];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A reset connection counts as ended too, not just an orderly shutdown.
    if (n <= 0) return true;
  }
}

void FrameConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Forgetting the number keeps the destructor from closing it a second time after an explicit
  // close(), when it may already belong to another descriptor.
  fd_ = -1;
}

FakeFrameServer::FakeFrameServer(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 16) != 0) {
    std::abort();
  }
  // With port 0 the system picks the port in bind(), so the real one is read back for port().
  socklen_t length = sizeof address;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
}

FakeFrameServer::~FakeFrameServer() {
  ::close(fd_);
}

std::unique_ptr<FrameConnection> FakeFrameServer::accept(std::chrono::milliseconds wait) {
  if (!readable(fd_, Clock::now() + wait)) return nullptr;
  int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return nullptr;
  int on = 1;
  ::setsockopt(connection, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return std::make_unique<FrameConnection>(connection);
}

}  // namespace tavlo::testing
