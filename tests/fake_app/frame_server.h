#pragma once

// A stand-in for the app's stream or terminal server on 127.0.0.1: it accepts plain TCP
// connections and lets the test read what arrives and write what the app would send, byte for
// byte, without any protocol of its own.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo::testing {

// One accepted connection. Closed when destroyed.
class FrameConnection {
 public:
  explicit FrameConnection(int fd) : fd_(fd) {}
  ~FrameConnection();
  FrameConnection(const FrameConnection&) = delete;
  FrameConnection& operator=(const FrameConnection&) = delete;

  // Exactly `count` bytes, waiting at most `wait` in all; nothing on the end of the stream or
  // when the time is up.
  std::optional<std::string> read_exact(std::size_t count,
                                        std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Whatever arrives within `wait`, at most `limit` bytes; empty when nothing did.
  std::string read_some(std::size_t limit, std::chrono::milliseconds wait);
  bool write(std::string_view bytes);
  // Waits until the peer has ended its sending side (after any bytes still in flight, which are
  // dropped); false when it has not within `wait`.
  bool wait_end(std::chrono::milliseconds wait = std::chrono::seconds(10));
  void close();

 private:
  int fd_;
};

class FakeFrameServer {
 public:
  // Listens on 127.0.0.1:`port`; 0 picks a free port.
  explicit FakeFrameServer(uint16_t port = 0);
  ~FakeFrameServer();
  FakeFrameServer(const FakeFrameServer&) = delete;
  FakeFrameServer& operator=(const FakeFrameServer&) = delete;

  uint16_t port() const { return port_; }
  // The next connection; nothing when none came within `wait`.
  std::unique_ptr<FrameConnection> accept(
      std::chrono::milliseconds wait = std::chrono::seconds(10));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tavlo::testing
