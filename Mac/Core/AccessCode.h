#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The credential of every loopback call from the daemon into the app.
class AccessCode {
 public:
  // The code, obtained once by running the bundled daemon with "access-code"; "" when it could not
  // be obtained. Concurrent first callers wait for the one computation.
  static const std::string& value();
  // Whether a peer that presents `given` is admitted: both codes non-empty and equal, compared in
  // constant time.
  static bool matches(std::string_view given, std::string_view expected);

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

}  // namespace tavlo
