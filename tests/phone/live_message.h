#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo::phone {

// A topic message of the live channel as the phone reads it: the length byte, the topic name,
// and the payload in raw DEFLATE.
struct LiveMessage {
  std::string topic;
  std::string payload;  // inflated
};

// Nothing when `bytes` is not such a message (too short for its name, or not raw DEFLATE).
std::optional<LiveMessage> read_live_message(std::string_view bytes);

}  // namespace tavlo::phone
