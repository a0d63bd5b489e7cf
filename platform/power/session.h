#pragma once

#include <cstdint>
#include <optional>
#include <string>

// What the Mac's login window does for the user (log out), the screen lock and system sleep,
// done through systemd-logind: its command-line tools `loginctl` and `systemctl`, found by the
// tools resolver, so that tests put recording fakes in their place. Each call blocks until the tool
// has answered, at most 5 s.
namespace platform::power {

// The statuses of `send_to_login_window` that are not a tool's own exit status, with the numbers
// the Mac's event manager gives them: no program there to act (procNotFound), and nothing on
// this desktop that does what was asked (errAEEventNotHandled).
inline constexpr int32_t kNoHandler = -600;
inline constexpr int32_t kNotHandled = -1708;

// What keeps the calls below from acting on this computer: "loginctl isn't installed",
// "systemctl isn't installed", or "systemd-logind doesn't answer on the system bus"; nothing when
// the tools are there and logind answers. Blocks for at most the bus's call limit.
std::optional<std::string> session_unavailable();

// Locks the session's screen (`loginctl lock-session`): logind tells the session's screen locker.
// False when no tool ran or it failed.
bool lock_screen();
// Puts the machine to sleep (`systemctl suspend`): 0 once logind has taken the request, else the
// tool's exit status or `kNoHandler`.
int32_t sleep_system();
// Whether this machine has what `sleep_system` would run, so that a caller that acts later can say
// beforehand that nothing here would do it.
bool can_sleep();
// Does what the login window does for the core event `code` (a four-character code, first letter
// in the high byte): 'rlgo' ends the session without asking (`loginctl terminate-session`).
// Restarting, shutting down and their dialogs go through shutdown.h, which can say beforehand
// whether they will happen. 0 on success, else a tool's exit status or one of the statuses above.
int32_t send_to_login_window(uint32_t code);

}  // namespace platform::power
