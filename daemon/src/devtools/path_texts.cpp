#include "daemon/src/devtools/path_texts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "common/encoding.h"
#include "common/files.h"

namespace tavlod::devtools {
namespace {

// A path's components: "/" first for an absolute path, then every name; empty pieces and "." are
// left out, so "/a//b/./" and "/a/b" compare equal.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.push_back("/");
  while (!path.empty()) {
    auto slash = path.find('/');
    auto part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.push_back(part);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
  }
  return parts;
}

bool starts_with_components(const std::vector<std::string_view>& path,
                            const std::vector<std::string_view>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

std::string joined(const std::vector<std::string_view>& parts, std::size_t from, std::size_t to) {
  std::string path;
  for (std::size_t i = from; i < to; ++i) {
    if (!path.empty() && path != "/") path += '/';
    path += parts[i];
  }
  return path;
}

// The last component when it is a plain name (not the root, not "..").
std::optional<std::string> plain_name(const std::vector<std::string_view>& parts) {
  if (parts.empty() || parts.back() == "/" || parts.back() == "..") return std::nullopt;
  return tavlo::utf8_lossy(parts.back());
}

bool has_git_entry(const std::string& folder) {
  struct stat st {};
  return ::stat((folder.empty() ? std::string(".git") : folder + "/.git").c_str(), &st) == 0;
}

}  // namespace

bool is_within(std::string_view path, std::string_view folder) {
  return starts_with_components(components(path), components(folder));
}

std::string display_path(std::string_view path) {
  std::string home = tavlo::home_dir();
  auto parts = components(path);
  auto home_parts = components(home);
  if (home.empty() || !starts_with_components(parts, home_parts)) {
    return tavlo::utf8_lossy(path);
  }
  return tavlo::utf8_lossy("~/" + joined(parts, home_parts.size(), parts.size()));
}

std::string project_name(std::string_view folder) {
  std::string home = tavlo::home_dir();
  auto home_parts = components(home);
  auto parts = components(folder);
  // Walks up from the folder; the home folder and the root are never looked in.
  for (std::size_t depth = parts.size(); depth > 1; --depth) {
    if (!home.empty() && depth == home_parts.size() &&
        std::equal(home_parts.begin(), home_parts.end(), parts.begin())) {
      break;
    }
    std::vector<std::string_view> current(parts.begin(), parts.begin() + std::ptrdiff_t(depth));
    if (has_git_entry(joined(current, 0, depth))) return plain_name(current).value_or("");
  }
  if (auto name = plain_name(parts)) return *name;
  return display_path(folder);
}

}  // namespace tavlod::devtools
