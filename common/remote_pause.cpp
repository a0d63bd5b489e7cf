#include "common/remote_pause.h"

#include <array>

namespace tavlo::remote_pause {
namespace {

enum class Match { kExact, kPrefix };
struct Answered {
  std::string_view path;
  Match match;
};

// Answered while paused ("/health" lies outside the refused paths anyway). Each shows nothing of
// the Mac and changes nothing on it:
constexpr std::array<Answered, 10> kAnswered = {{
    // finding the Mac and its addresses;
    {"/api/hello", Match::kExact},
    // pairing, which needs the user at the Mac to read or approve its code;
    {"/api/pair/start", Match::kExact},
    {"/api/pair/finish", Match::kExact},
    // the phone proving its own key: a grant opens nothing while paused;
    {"/api/elevate", Match::kExact},
    // whether the Mac and its app run, and what it offers: how the phone shows the pause;
    {"/api/status", Match::kExact},
    {"/api/capabilities", Match::kExact},
    // the paired devices and their removal: the phone's own pairing, not the Mac's data;
    {"/api/devices", Match::kExact},
    {"/api/devices/", Match::kPrefix},
    // giving up the files grant only takes access away;
    {"/api/fs/grant/revoke", Match::kExact},
    // the live channel stays open; its topics that show the Mac give no values while paused.
    {"/ws/live", Match::kExact},
}};

}  // namespace

bool refuses(std::string_view path) {
  if (!path.starts_with("/api/") && !path.starts_with("/ws/")) return false;
  for (const auto& answered : kAnswered) {
    if (answered.match == Match::kExact ? path == answered.path : path.starts_with(answered.path)) {
      return false;
    }
  }
  return true;
}

}  // namespace tavlo::remote_pause
