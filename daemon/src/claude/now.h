#pragma once

// The "now" list: what is going on at the Mac at this moment. Claude Code sessions working,
// waiting for the user or done (from the hook reports), and since when a game console has been
// showing on the game monitor. Held in memory only.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tavlod::claude {

// A done session leaves the list this long after its last report.
inline constexpr int64_t kDoneShownFor = 600;
// A session without a report for this long is deleted.
inline constexpr int64_t kSessionForgottenAfter = 6 * 3600;
// Hook reports' messages, projects and sessions are kept to this many characters.
inline constexpr std::size_t kMessageLength = 160;

struct ClaudeSession {
  std::string project;
  std::string message;  // the latest non-empty message
  std::string status;   // "working", "waiting" or "done"
  int64_t since = 0;    // start of the current turn, Unix seconds
  int64_t updated = 0;  // the latest report
};

// The session table and the gaming start, each behind its own mutex; no operation holds both.
// Thread-safe; times come from tavlo::Clock's wall clock.
class NowState {
 public:
  // One hook report: "prompt" (working, a new turn), "waiting", "stop" (done) or "end" (the
  // session goes). Sessions without a report for 6 hours go too.
  void record_claude_event(const std::string& event, const std::string& session,
                           const std::string& project, const std::string& message);
  // {"claude": [{"project", "status", "message", "since"}], "gaming": {"since"} or null}: waiting
  // sessions first, then working ones, then done ones younger than 10 minutes.
  nlohmann::ordered_json now_items();
  // Starts the gaming time when `on` and none runs; clears it when not.
  void set_gaming(bool on);
  // Empties the table when every session in it is done and idle more than 10 minutes.
  void prune_sessions();

 private:
  std::mutex sessions_mutex_;
  std::unordered_map<std::string, ClaudeSession> sessions_;
  std::mutex gaming_mutex_;
  std::optional<int64_t> gaming_since_;
};

}  // namespace tavlod::claude
