#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The message unit of the stream and terminal loopback protocols:
//   1 byte type | 4-byte big-endian payload length | payload (JSON object or raw bytes).
// The first frame of every connection is type 20 {"code": access code}.
struct Frame {
  uint8_t type = 0;
  std::string payload;
};

inline constexpr std::size_t kFrameHeaderSize = 5;
inline constexpr uint8_t kFrameTypeHello = 20;

// The encoded frame, or nothing when the payload does not fit the 4-byte length.
std::optional<std::string> encode_frame(uint8_t type, std::string_view payload);

// Reassembles frames from a byte stream that arrives in arbitrary pieces.
class FrameReader {
 public:
  enum class Status { kFrame, kNeedMore, kTooLarge };

  // Frames whose declared payload length exceeds `max_payload` are refused before any of the
  // payload is buffered.
  explicit FrameReader(std::size_t max_payload) : max_payload_(max_payload) {}

  void append(std::string_view bytes) { buffer_.append(bytes); }
  // Takes the next whole frame out of the buffer.
  Status next(Frame& out);
  void set_max_payload(std::size_t max_payload) { max_payload_ = max_payload; }
  std::size_t buffered() const { return buffer_.size(); }

 private:
  std::size_t max_payload_;
  std::string buffer_;
  std::size_t offset_ = 0;
};

}  // namespace tavlo
