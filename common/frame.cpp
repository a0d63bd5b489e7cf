/*
 * Packs a type and a payload into one frame and takes frames back out of buffered bytes. A frame
 * is the type byte, the payload length in four bytes with the most significant first, then the
 * payload. Each `next` call yields at most one frame and moves `offset_` past it, so callers
 * repeat it while it returns kFrame.
 */
#include "common/frame.h"

namespace tavlo {

std::optional<std::string> encode_frame(uint8_t type, std::string_view payload) {
  // The length field has 32 bits; a longer payload would be cut to a wrong length.
  if (payload.size() > 0xFFFFFFFFull) return std::nullopt;
  uint32_t n = uint32_t(payload.size());
  std::string out;
  out.reserve(kFrameHeaderSize + payload.size());
  out += char(type);
  out += char(n >> 24);
  out += char(n >> 16);
  out += char(n >> 8);
  out += char(n);
  out.append(payload);
  return out;
}

FrameReader::Status FrameReader::next(Frame& out) {
  std::size_t available = buffer_.size() - offset_;
  if (available < kFrameHeaderSize) {
    // Used bytes are erased only when more input is needed, so taking several frames in a row does
    // not shift the buffer each time.
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return Status::kNeedMore;
  }
  const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data() + offset_);
  std::size_t length =
      std::size_t(p[1]) << 24 | std::size_t(p[2]) << 16 | std::size_t(p[3]) << 8 | p[4];
  // Checked before waiting for the payload, so an oversized length is refused from its header
  // alone. `offset_` stays put, and the next call meets the same header.
  if (length > max_payload_) return Status::kTooLarge;
  if (available < kFrameHeaderSize + length) {
    if (offset_ > 0) {
      buffer_.erase(0, offset_);
      offset_ = 0;
    }
    return Status::kNeedMore;
  }
  out.type = p[0];
  out.payload.assign(buffer_, offset_ + kFrameHeaderSize, length);
  offset_ += kFrameHeaderSize + length;
  if (offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  return Status::kFrame;
}

}  // namespace tavlo
