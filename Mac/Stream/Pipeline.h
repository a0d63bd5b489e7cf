#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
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

  // A code obtained from `daemon` (nothing: no daemon in the bundle), waiting at most `limit` for
  // it to answer. `value()` is the shared one with the bundled daemon and a 10 s limit.
  AccessCode(std::optional<std::string> daemon, std::chrono::milliseconds limit);
  // Runs the daemon on the first call only; every call returns the same text.
  const std::string& get();

 private:
  std::string obtain() const;

  std::optional<std::string> daemon_;
  std::chrono::milliseconds limit_;
  std::once_flag once_;
  std::string code_;
};

// One Frame of the stream and terminal protocols: type, 4-byte big-endian length, payload.
// Nothing for a payload that does not fit the length field.
std::optional<std::string> message(uint8_t type, std::string_view payload);

}  // namespace tavlo
