#pragma once

// A byte-level loopback client for tests of our plain-HTTP servers: it sends exactly the bytes it
// is given and returns exactly the bytes it gets, so tests can check a response byte for byte.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace tavlo::testing {

// A connected socket to 127.0.0.1:`port`, retrying until `wait` has passed (the server may still
// be starting); -1 when it never accepts. Reads time out after 10 s, so a test never hangs.
inline int connectLoopback(uint16_t port,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      timeval timeout{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
      return fd;
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A socket listening on 127.0.0.1 at a port the system picks, deliberately without close-on-exec:
// what a careless library could leave open for a child to inherit. -1 when it cannot be made.
inline int listenLoopbackInheritable() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 1) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

inline bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

struct Received {
  std::string bytes;
  // How the read ended: 0 at the peer's orderly end, else the errno (ECONNRESET, EAGAIN on the
  // 10 s time-out).
  int error = 0;
};

// Everything the peer sends until it closes its side.
inline Received receiveAll(int fd) {
  Received received;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      received.error = errno;
      return received;
    }
    if (n == 0) return received;
    received.bytes.append(buffer, std::size_t(n));
  }
}

// Waits until the program at the other end of `fd`, a TCP connection over IPv4, has taken every
// byte sent on it so far off its socket, so that what is sent next reaches it in a read of its
// own; true once it has, or once it has closed its end. Watches both ends' queues in the kernel's
// table of this network namespace's connections (/proc/net/tcp).
bool waitUntilTaken(int fd, std::chrono::milliseconds limit = std::chrono::seconds(10));

// Sends `request` on a new connection and returns the whole answer.
inline Received roundTrip(uint16_t port, std::string_view request) {
  int fd = connectLoopback(port);
  if (fd < 0) return {"", errno};
  sendAll(fd, request);
  Received received = receiveAll(fd);
  ::close(fd);
  return received;
}

}  // namespace tavlo::testing
