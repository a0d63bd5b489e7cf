#pragma once

#include <string_view>

// What a phone may still do while the user has paused remote access on the Mac. The switch tells
// the user "your iPhone can't view or control this Mac", so every phone request that shows the
// Mac's data or acts on it is refused, by whichever program serves it (the daemon for its own
// routes and for everything it forwards, the app once more for what reaches it); the phone can
// still find the Mac, pair, manage its own pairing and learn that the Mac is paused.
namespace tavlo::remote_pause {

// The answer to a refused request: 423 with this error text, the one the stream and terminal
// servers already close their connections with.
inline constexpr int kStatus = 423;
inline constexpr std::string_view kMessage = "Remote access is paused on the Mac.";

// Whether a phone's request to `path` (percent-decoded, without the query) is refused while
// remote access is paused: any path under "/api/" or "/ws/" but the few that show nothing of the
// Mac. Other paths are no phone route of either program (the app's "/internal/" routes serve the
// daemon alone) and are left to their own rules.
bool refuses(std::string_view path);

}  // namespace tavlo::remote_pause
