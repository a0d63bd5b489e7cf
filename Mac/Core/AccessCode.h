#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The credential of every loopback call from the daemon into the app.
class AccessCode {
 public:
  // The code, obtained by running the bundled daemon with "access-code"; "" while it could not be
  // obtained. Concurrent first callers wait for the one computation; after a failure, the runtime's
  // blocking pool asks again, so a caller never waits for a later try.
  static std::string value();
  // Whether a peer that presents `given` is admitted: both codes non-empty and equal, compared in
  // constant time.
  static bool matches(std::string_view given, std::string_view expected);

  // Runs a later try: on the caller's thread when not given.
  using Runner = std::function<void(std::function<void()>)>;

  // A code obtained from `daemon` (nothing: no daemon in the bundle), waiting at most `limit` for
  // it to answer. When it gives none, a call once `retryAfter` has passed tries again, through
  // `runner`. `value()` is the shared one with the bundled daemon, a 10 s limit and a 10 s wait.
  AccessCode(std::optional<std::string> daemon, std::chrono::milliseconds limit,
             std::chrono::milliseconds retryAfter = std::chrono::seconds(10), Runner runner = {});
  // Runs the daemon on the first call; once it has given a code, every call returns it. While it
  // has not, a call at least `retryAfter` after the last try starts one more, one at a time.
  std::string get();

 private:
  std::string obtain() const;
  void tried(std::string code);

  std::optional<std::string> daemon_;
  std::chrono::milliseconds limit_;
  std::chrono::milliseconds retryAfter_;
  Runner runner_;
  std::once_flag once_;
  std::mutex mutex_;
  std::string code_;
  bool trying_ = false;
  std::chrono::steady_clock::time_point lastTry_;
};

}  // namespace tavlo
