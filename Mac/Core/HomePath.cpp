/*
 * Shortens paths by comparing text alone, without consulting the file system.
 */
#include "Mac/Core/HomePath.h"

namespace tavlo {

std::string tildeHome(std::string_view path, std::string_view home) {
  while (home.size() > 1 && home.back() == '/') home.remove_suffix(1);
  // A home of "/" is excluded because it prefixes every absolute path.
  if (home.empty() || home == "/" || !path.starts_with(home)) return std::string(path);
  std::string_view rest = path.substr(home.size());
  if (!rest.empty() && rest.front() != '/') return std::string(path);
  return "~" + std::string(rest);
}

}  // namespace tavlo
