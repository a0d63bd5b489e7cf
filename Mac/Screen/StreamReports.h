#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Media/StreamMedia.h"

// The phone's own reports on the stream and the sound (message types 19 and 25). The app only
// logs them: a summary now and then, and always when playback is rough.
namespace tavlo {

// What one session remembers between phone reports.
class PhoneReports {
 public:
  // One report `r` (an object, or null when the payload was none); `sent`: frames the session's
  // encoder has put out so far; `gaps`: takes the capture's gap statistics (taken for every
  // report, logged or not). Returns the log lines.
  std::vector<std::string> take(const nlohmann::json& r, uint64_t sent,
                                std::chrono::steady_clock::time_point now,
                                const std::function<GapStats()>& gaps);

 private:
  struct Mark {
    uint64_t sent = 0;
    std::chrono::steady_clock::time_point at;
  };
  uint64_t reports_ = 0;
  std::optional<Mark> last_;
};

class AudioReports {
 public:
  std::vector<std::string> take(const nlohmann::json& r);

 private:
  uint64_t reports_ = 0;
};

}  // namespace tavlo
