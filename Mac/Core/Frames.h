#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// One Frame of the stream and terminal protocols: type, 4-byte big-endian length, payload.
// Nothing for a payload that does not fit the length field.
std::optional<std::string> message(uint8_t type, std::string_view payload);

}  // namespace tavlo
