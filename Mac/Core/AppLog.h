#pragma once

#include <string_view>

namespace tavlo {

// The app's only log: "<ISO-8601 UTC time>  <text>\n" to standard error and to
// ~/Library/Logs/Tavlo.log. Callable from any thread; every line arrives whole.
void log(std::string_view text);

}  // namespace tavlo
