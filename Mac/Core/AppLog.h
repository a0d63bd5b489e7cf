#pragma once

#include <string_view>

namespace tavlo {

// The app's only log: "<ISO-8601 UTC time>  <text>\n" to standard error and to
// ~/Library/Logs/Tavlo.log, with `text` escaped as the daemon escapes outside text
// (`escape_for_log`: line feeds and other controls become "\n", "\u{1b}", ...), so one call is one
// line. Callable from any thread; every line arrives whole.
void log(std::string_view text);

}  // namespace tavlo
