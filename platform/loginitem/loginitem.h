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

// Shows the user the programs that start at login, where a refused registration can be allowed:
// the current desktop's (XDG_CURRENT_DESKTOP) startup-applications settings when that program is
// installed, otherwise the autostart folder itself (made if missing) in the file manager. Does not
// wait for what it starts; fails when nothing could be started.
tavlo::Result<void> open_settings();

}  // namespace platform::loginitem
