/*
 * Turns the process's environment block into a map sorted by name, and such a map back into
 * entries.
 */
#include "Mac/Terminal/Environment.h"

#include <string_view>

extern char** environ;

namespace tavlo {

std::map<std::string, std::string> processEnvironment() {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text = *entry;
    // Splits at the first '=', so "A=b=c" gives A the value "b=c"; of duplicate names the last
    // wins.
    auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    vars[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return vars;
}

std::vector<std::string> environmentEntries(const std::map<std::string, std::string>& vars) {
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace tavlo
