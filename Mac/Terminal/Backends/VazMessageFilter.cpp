/*
 * Splits terminal output into plain bytes and JSON messages, carrying an unfinished tail between
 * calls in held_. Each pass of the loop sends out what precedes a marker, then takes the message
 * or passes it on whole. It stops when the buffer runs out or a tail has to wait.
 */
#include "Mac/Terminal/Backends/VazMessageFilter.h"

#include <algorithm>

#include "common/encoding.h"
#include "common/json.h"

namespace tavlo {

VazMessageFilter::Result VazMessageFilter::process(std::string_view piece) {
  std::string joined = std::move(held_);
  held_.clear();
  joined.append(piece);
  std::string_view buffer = joined;
  Result result;
  while (!buffer.empty()) {
    auto marker = buffer.find(kMarker);
    if (marker == std::string_view::npos) {
      // The longest tail that is a start of the marker may complete with the next piece.
      std::size_t keep = 0;
      // Tries at most 6 bytes: for "ab" ESC "_va", k = 4 matches, so "ab" goes out and four bytes
      // wait.
      for (std::size_t k = std::min(kMarker.size() - 1, buffer.size()); k > 0; --k) {
        if (buffer.substr(buffer.size() - k) == kMarker.substr(0, k)) {
          keep = k;
          break;
        }
      }
      result.output.append(buffer.substr(0, buffer.size() - keep));
      held_ = std::string(buffer.substr(buffer.size() - keep));
      return result;
    }
    result.output.append(buffer.substr(0, marker));
    buffer.remove_prefix(marker);
    auto end = buffer.find(kEnd, kMarker.size());
    if (end == std::string_view::npos) {
      if (buffer.size() <= kMaxHeld)
        held_ = std::string(buffer);
      else
        result.output.append(buffer);
      return result;
    }
    // Only this copy is made valid UTF-8; a refused message goes out from the buffer with its
    // bytes untouched.
    std::string body = utf8_lossy(buffer.substr(kMarker.size(), end - kMarker.size()));
    std::string_view whole = buffer.substr(0, end + kEnd.size());
    auto semicolon = body.find(';');
    bool taken = false;
    if (semicolon != std::string::npos && std::string_view(body).substr(0, semicolon) == nonce_) {
      auto object = parse_json<nlohmann::json>(std::string_view(body).substr(semicolon + 1));
      if (object.is_object()) {
        result.messages.push_back(std::move(object));
        taken = true;
      }
    }
    if (!taken) result.output.append(whole);
    buffer.remove_prefix(whole.size());
  }
  return result;
}

}  // namespace tavlo
