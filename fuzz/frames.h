#pragma once

// Splits a fuzz input into the pieces a byte stream arrives in, so that frame readers see frames
// cut anywhere: each piece is led by one byte giving its length.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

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

}  // namespace tavlo::fuzz
