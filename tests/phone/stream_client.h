#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/frame.h"
#include "common/result.h"
#include "tests/phone/byte_transport.h"

namespace tavlo::phone {

// A phone (or the daemon's bridge) on the app's loopback frame protocols: a client that
// reassembles frames split across reads, echoes stream probes (type 9 back as type 16) and
// records everything that arrives. It speaks straight to the app over TCP, or as the phone does,
// over a WebSocket to the daemon's bridge, whose binary messages cut the frames anywhere.
// Thread-safe: a reader thread of its own receives; any thread may send and wait.
class StreamClient {
 public:
  struct Options {
    // Kernel receive buffer in bytes; 0 keeps the system's. A small one makes a slow reader.
    // TCP only.
    int receiveBuffer = 0;
    bool answerProbes = true;
  };

  static Result<std::unique_ptr<StreamClient>> connect(uint16_t port, Options options);
  static Result<std::unique_ptr<StreamClient>> connect(uint16_t port) {
    return connect(port, Options{});
  }
  // Frames in the binary messages of a WebSocket already open; each send is one message.
  static std::unique_ptr<StreamClient> over(std::unique_ptr<WsClient> socket, Options options);
  static std::unique_ptr<StreamClient> over(std::unique_ptr<WsClient> socket);
  ~StreamClient();

  bool send(uint8_t type, std::string_view payload);
  bool sendJson(uint8_t type, const nlohmann::json& payload);
  // Bytes as they stand: several frames at once, a frame in pieces, a header alone.
  bool sendRaw(std::string_view bytes);
  // Sends `bytes` and waits until the app has taken them off the connection, so that what is sent
  // next reaches it in a read of its own. TCP only.
  bool sendPiece(std::string_view bytes);
  // Sends type 20 {"code": code}.
  bool authenticate(const std::string& code);

  // The next frame of `type` not yet returned by `next`; nothing when none arrives in time.
  std::optional<Frame> next(uint8_t type,
                            std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Every frame so far, in arrival order.
  std::vector<Frame> received() const;
  std::size_t count(uint8_t type) const;
  // Waits until the app ends the connection.
  bool waitClosed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  bool closed() const;

  // Stops taking bytes off the connection until resumed. Over TCP the app's sends back up; a
  // WebSocket's own reader still takes the daemon's messages meanwhile.
  void pauseReading(bool paused);
  void answerProbes(bool on);

 private:
  StreamClient(std::unique_ptr<ByteTransport> transport, Options options);
  void readLoop();

  std::unique_ptr<ByteTransport> transport_;
  std::mutex sendMutex_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::map<uint8_t, std::size_t> taken_;  // per type: how many `next` has returned
  bool closed_ = false;
  bool paused_ = false;
  bool answerProbes_;
  bool stopping_ = false;
  std::thread reader_;
};

}  // namespace tavlo::phone
