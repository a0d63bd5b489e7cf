#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The app's only log: "<ISO-8601 UTC time>  <text>\n" to standard error and to
// ~/Library/Logs/Tavlo.log. Callable from any thread; every line arrives whole.
void log(std::string_view text);

// The TCP port of the app's stream server.
inline constexpr uint16_t streamPort = 8780;

// The credential of every loopback call from the daemon into the app.
class AccessCode {
 public:
  // The code, obtained once by running the bundled daemon with "access-code"; "" when it could not
  // be obtained. Concurrent first callers wait for the one computation.
  static const std::string& value();
};

// One Frame of the stream and terminal protocols: type, 4-byte big-endian length, payload.
// Nothing for a payload that does not fit the length field.
std::optional<std::string> message(uint8_t type, std::string_view payload);

}  // namespace tavlo
