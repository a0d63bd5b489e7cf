#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::tools {

// Finds the outside program the system means by `program`: a macOS absolute path such as
// "/usr/sbin/lsof" or a bare name such as "tmux". Every caller that runs an outside tool asks here,
// so that tests can put fakes in place:
//   1. When TAVLO_TOOLS_DIR is set, an executable of the same base name in that folder wins.
//   2. An absolute path that exists and is executable here is used as it stands.
//   3. Tools that behave the same on Linux (ps, lsof, tmux, ...), and the desktops' own settings
//      programs that stand in for System Settings, are searched on PATH by base name.
// Anything else is "not installed": nothing is returned, and callers behave as the rules say for
// a missing tool. Mac-only tools (tmutil, launchctl, ioreg, ...) are never mapped to Linux
// programs that merely share their name.
std::optional<std::string> resolve(std::string_view program);

// The base name of a path ("/usr/sbin/lsof" gives "lsof").
std::string_view base_name(std::string_view path);

}  // namespace platform::tools
