#pragma once

#include <string>

#include "common/result.h"

namespace platform::loginitem {

// Open at login for this app. Desktop sessions start every entry of the user's XDG autostart
// folder at login, so the app registers itself with an entry there:
// ~/.config/autostart/com.velmora.tavlo.mac.desktop.
std::string entryPath();

// The app is registered and its entry is not switched off (Hidden, or the desktop's own
// X-GNOME-Autostart-enabled=false).
bool enabled();
// Registers `program` to be opened at login, replacing an earlier entry.
tavlo::Result<void> enable(const std::string& program);
// Removes the registration; without one there is nothing to do.
tavlo::Result<void> disable();

// `program` as one argument of a desktop entry's Exec line, quoted and escaped so that no
// character of the path is read as a field code or an escape.
std::string exec_argument(const std::string& program);

}  // namespace platform::loginitem
