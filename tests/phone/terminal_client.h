#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/frame.h"
#include "common/result.h"
#include "tests/phone/byte_transport.h"

namespace tavlo::phone {

// A client of the app's terminal server. Either it speaks as the daemon's /ws/terminal bridge
// does, on a TCP connection whose first frame is type 20 with the access code, or it is the phone
// itself on its /ws/terminal WebSocket, whose bridge sends that hello for it. Then terminal frames
// go both ways; frames from the server are reassembled however the bytes arrive. Blocking, with a
// time limit on every wait; one thread at a time.
class TerminalClient {
 public:
  using Duration = std::chrono::milliseconds;
  static constexpr Duration kWait{10000};
  // Connects to 127.0.0.1:`port`, retrying until `timeout` while nothing listens yet.
  static Result<TerminalClient> connect(uint16_t port, Duration timeout = kWait);
  // Speaks over an open WebSocket to the daemon's /ws/terminal: frames go out as binary messages,
  // and the bridge's messages, cut anywhere, are read as one byte stream.
  static TerminalClient overWebSocket(std::unique_ptr<WsClient> socket);

  TerminalClient(TerminalClient&& other) noexcept;
  TerminalClient& operator=(TerminalClient&& other) noexcept;
  ~TerminalClient();

  // Writes raw bytes (a frame, part of one, or several); false when the connection is gone.
  bool sendBytes(std::string_view bytes);
  bool send(uint8_t type, std::string_view payload);
  bool sendJSON(uint8_t type, const nlohmann::json& payload);
  bool authenticate(const std::string& code);

  // The next frame other than output, in arrival order; nothing when the time ran out or the server
  // closed the connection (then ended() is true).
  std::optional<Frame> next(Duration timeout = kWait);
  // The next frame whose type is `type`, skipping others.
  std::optional<Frame> nextOfType(uint8_t type, Duration timeout = kWait);
  // Output frames (type 32) are not queued: their payloads are collected here. Reads until the
  // output received since the last clearOutput() contains `needle`.
  bool waitForOutput(std::string_view needle, Duration timeout = kWait);
  // Reads until the server ends the connection; frames that come first stay queued.
  bool waitForEnd(Duration timeout = kWait);

  const std::string& output() const { return output_; }
  void clearOutput() { output_.clear(); }
  // Bytes of output received in all; with keepOutput(false) output is only counted (for long
  // streams).
  std::size_t outputBytes() const { return outputBytes_; }
  void keepOutput(bool keep) { keepOutput_ = keep; }
  bool ended() const { return ended_; }

 private:
  explicit TerminalClient(std::unique_ptr<ByteTransport> transport);
  // Reads once (waiting until the deadline) and moves whole frames to the queue; false when
  // nothing more can come in time.
  bool readSome(std::chrono::steady_clock::time_point deadline);

  std::unique_ptr<ByteTransport> transport_;
  FrameReader reader_{0xFFFFFFFFu};
  std::deque<Frame> frames_;
  std::string output_;
  std::size_t outputBytes_ = 0;
  bool keepOutput_ = true;
  bool ended_ = false;
};

}  // namespace tavlo::phone
