#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavlo {

// Takes Vaz's in-band messages out of a block's live terminal output. A message is an APC string
// tagged for this stream:
//   ESC "_" "vaz1;" <nonce in decimal> ";" <one JSON object, UTF-8> ESC "\"
// Every other byte passes through unchanged and in order. What could be the start of a message
// not yet complete is held for the next piece: at most 6 bytes while no marker has been seen,
// and an unterminated message up to kMaxHeld bytes (from its ESC on); a longer one goes out as
// output. A message with another nonce, no ";", or JSON that is not an object (or nests deeper
// than kJsonDepthLimit) goes out as output too. One per data stream; used on the terminal queue
// only.
class VazMessageFilter {
 public:
  static constexpr std::string_view kMarker{"\x1b_vaz1;", 7};
  static constexpr std::string_view kEnd{"\x1b\\", 2};
  static constexpr std::size_t kMaxHeld = 1 << 20;

  struct Result {
    std::string output;
    std::vector<nlohmann::json> messages;
  };

  explicit VazMessageFilter(std::string nonce) : nonce_(std::move(nonce)) {}

  // The next piece of output: what to show, and the messages it completed, in order.
  Result process(std::string_view piece);

  const std::string& held() const { return held_; }

 private:
  std::string nonce_;
  std::string held_;
};

}  // namespace tavlo
