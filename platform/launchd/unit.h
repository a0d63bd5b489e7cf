#pragma once

#include <string>

#include "platform/launchd/launchd.h"

namespace platform::launchd {

// "<label>.service".
std::string unit_name(const Agent& agent);
// The user unit that gives systemd the LaunchAgent's meaning: enabled for default.target (the
// user's login), restarted whenever it exits with `throttle` between starts and never given up
// on, the environment set, standard output and error appended to the log file.
std::string unit_text(const Agent& agent);

}  // namespace platform::launchd
