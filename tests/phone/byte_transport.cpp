/*
 * Gives frame clients one byte stream over either a raw socket or a WebSocket. Both read() loops
 * recompute the time left until the caller's deadline, go round again after a wake-up that brought
 * no data, and replace `into` only when they return kBytes. Where one read stops and the next
 * begins says nothing about frame borders, so callers must assemble frames from successive reads.
 */
#include "tests/phone/byte_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "tests/phone/ws_client.h"
#include "tests/support/raw_http.h"

namespace tavlo::phone {
namespace {

// Rounded up, so that a wait of this long does not end before the deadline.
std::chrono::milliseconds timeLeft(ByteTransport::TimePoint deadline) {
  // With 0.4 ms left this gives 1 ms; cutting it down to 0 would make read() report kTimedOut
  // early.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
}

class TcpTransport final : public ByteTransport {
 public:
  explicit TcpTransport(int fd) : fd_(fd) {}
  ~TcpTransport() override { ::close(fd_); }

  bool send(std::string_view bytes) override { return testing::sendAll(fd_, bytes); }
  bool waitTaken() override { return testing::waitUntilTaken(fd_); }

  Read read(TimePoint deadline, std::string& into) override {
    for (;;) {
      auto left = timeLeft(deadline);
      if (left.count() <= 0) return Read::kTimedOut;
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, int(left.count()));
      if (ready <= 0) continue;  // EINTR, or the time is up (checked above)
      char buffer[65536];
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      // A socket error, such as a reset, is reported as the end of the stream as well.
      if (n <= 0) return Read::kEnded;
      into.assign(buffer, std::size_t(n));
      return Read::kBytes;
    }
  }

 private:
  int fd_;
};

class WebSocketTransport final : public ByteTransport {
 public:
  explicit WebSocketTransport(std::unique_ptr<WsClient> socket) : socket_(std::move(socket)) {}

  bool send(std::string_view bytes) override { return bool(socket_->send_binary(bytes)); }

  Read read(TimePoint deadline, std::string& into) override {
    for (;;) {
      auto left = timeLeft(deadline);
      if (left.count() <= 0) return Read::kTimedOut;
      auto message = socket_->next(left);
      if (!message) {
        // No message can mean that the wait ran out or that the socket is finished; ended() tells
        // the two apart.
        if (socket_->ended()) return Read::kEnded;
        continue;
      }
      // A skipped text message does not extend the deadline.
      if (!message->binary) continue;
      into = std::move(message->data);
      return Read::kBytes;
    }
  }

 private:
  std::unique_ptr<WsClient> socket_;
};

}  // namespace

std::unique_ptr<ByteTransport> ByteTransport::tcp(int fd) {
  return std::make_unique<TcpTransport>(fd);
}

std::unique_ptr<ByteTransport> ByteTransport::webSocket(std::unique_ptr<WsClient> socket) {
  return std::make_unique<WebSocketTransport>(std::move(socket));
}

}  // namespace tavlo::phone
