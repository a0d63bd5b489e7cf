#pragma once

// The request head of the app's local API, read the way the daemon sends it: a request line of
// method and target, then header lines, up to the first CR LF CR LF. Outside input: every byte
// sequence reads as some head or as none, never as a failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

inline constexpr std::string_view kHeadEnd = "\r\n\r\n";

// One head as read: the request a handler gets (its body still to come), the access code it
// carries, its declared body length and where the body starts in the buffer.
struct RequestHead {
  APIRequest request;
  std::string code;
  uint64_t length = 0;
  std::size_t bodyStart = 0;
  // How often the fields the access check judges were given.
  int hosts = 0;
  int codes = 0;
  bool origin = false;
};

// The head that ends at `headEnd` (the position of the first CR LF CR LF in `buffer`). Nothing
// when the request line has fewer than two parts.
std::optional<RequestHead> parseRequestHead(std::string_view buffer, std::size_t headEnd);

}  // namespace tavlo
