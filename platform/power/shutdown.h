#pragma once

#include "common/result.h"

// Restarting and shutting down the machine, and the dialogs that offer to: systemd-logind's
// Manager on the system bus (CanReboot and CanPowerOff to ask first, Reboot and PowerOff to act),
// and the desktop session's own restart and shut-down dialogs on the session bus. Each call
// blocks until the bus has answered, at most 5 s: never call one on the GUI thread.
namespace platform::power {

enum class Shutdown { restart, powerOff };

// The `Error::code` of a failure because nothing on this machine offers what was asked (no logind
// on the system bus, no session manager with such a dialog on the session bus); any other failure
// is a refusal or an error of the service that answered, and carries 0.
inline constexpr int kNothingOffersIt = -600;

// Whether logind would restart or power off the machine now for this user without asking anyone:
// its answer is "yes". Fails with the reason otherwise.
tavlo::Result<void> may_shut_down(Shutdown kind);
// Has logind restart or power off the machine, never asking for a password.
tavlo::Result<void> shut_down(Shutdown kind);

// Shows the desktop's own dialog that offers to restart or to shut down, which asks the user at
// the machine and does nothing by itself: that of a session manager speaking GNOME's interface
// (GNOME, MATE, Cinnamon), else KDE's logout prompt.
tavlo::Result<void> show_shutdown_dialog(Shutdown kind);

}  // namespace platform::power
