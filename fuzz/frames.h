#pragma once

// Splits a fuzz input into the pieces a byte stream arrives in, so that frame readers see frames
// cut anywhere: each piece is led by one byte giving its length. `for_each_frame` feeds them to a
// frame reader and hands on every whole frame.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "common/frame.h"

namespace tavlo::fuzz {

inline std::vector<std::string_view> pieces_of(std::string_view input) {
  std::vector<std::string_view> pieces;
  while (!input.empty()) {
    std::size_t length = static_cast<unsigned char>(input.front()) + 1;
    input.remove_prefix(1);
    pieces.push_back(input.substr(0, length));
    input.remove_prefix(pieces.back().size());
  }
  return pieces;
}

// Reads the frames of `data`, arriving as `pieces_of` cuts it, up to a frame too large for
// `max_payload`, and calls `visit` with each.
template <class Visit>
void for_each_frame(const uint8_t* data, std::size_t size, std::size_t max_payload, Visit visit) {
  FrameReader reader(max_payload);
  Frame frame;
  for (auto piece : pieces_of(std::string_view(reinterpret_cast<const char*>(data), size))) {
    reader.append(piece);
    for (;;) {
      auto status = reader.next(frame);
      if (status == FrameReader::Status::kTooLarge) return;
      if (status == FrameReader::Status::kNeedMore) break;
      visit(frame);
    }
  }
}

}  // namespace tavlo::fuzz
