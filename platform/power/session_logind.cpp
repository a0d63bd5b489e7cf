/*
 * Carries out session actions by running `loginctl` and `systemctl`. Each action goes through
 * `run`, which resolves the tool, runs it under the time limit and folds the outcome into one
 * number. Only `session_unavailable` talks to logind over the bus; the actions do not call it
 * first.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/process.h"
#include "platform/power/power.h"
#include "platform/power/session.h"
#include "platform/tools/tools.h"

namespace platform::power {
namespace {

// The login window's own limit for answering an event (300 ticks).
constexpr std::chrono::milliseconds kToolLimit{5000};

// Packs four letters, first one highest, so that a code can be a case label: "rlgo" gives
// 0x726C676F. The array size of 5 counts the closing NUL, and the `uint8_t` casts keep a negative
// `char` from spilling into the higher bytes.
constexpr uint32_t code(const char (&text)[5]) {
  return uint32_t(uint8_t(text[0])) << 24 | uint32_t(uint8_t(text[1])) << 16 |
         uint32_t(uint8_t(text[2])) << 8 | uint32_t(uint8_t(text[3]));
}

int32_t run(const char* tool, const std::vector<std::string>& args) {
  auto program = tools::resolve(tool);
  if (!program) return kNoHandler;
  tavlo::RunOptions options;
  options.limit = kToolLimit;
  auto status = tavlo::run_program(*program, args, options);
  // Without an exit status to report, the result is the same as for a tool that was not found.
  if (!status) return kNoHandler;
  return int32_t(status.value());
}

// logind's id of our session, when the environment names it.
const char* session_id() {
  const char* id = std::getenv("XDG_SESSION_ID");
  return id && *id ? id : nullptr;
}

}  // namespace

std::optional<std::string> session_unavailable() {
  for (const char* tool : {"loginctl", "systemctl"}) {
    if (!tools::resolve(tool)) return std::string(tool) + " isn't installed";
  }
  if (!logind_answers()) return "systemd-logind doesn't answer on the system bus";
  return std::nullopt;
}

bool lock_screen() {
  if (const char* id = session_id()) return run("loginctl", {"lock-session", id}) == 0;
  // With no session named, this asks for every session to be locked, not just ours.
  return run("loginctl", {"lock-sessions"}) == 0;
}

int32_t sleep_system() {
  return run("systemctl", {"suspend"});
}

bool can_sleep() {
  return tools::resolve("systemctl").has_value();
}

int32_t send_to_login_window(uint32_t event) {
  switch (event) {
    case code("rlgo"):
      if (const char* id = session_id()) return run("loginctl", {"terminate-session", id});
      // Wider than the branch above: it ends all sessions of this user.
      return run("loginctl", {"terminate-user", std::to_string(::getuid())});
    default:
      return kNotHandled;
  }
}

}  // namespace platform::power
