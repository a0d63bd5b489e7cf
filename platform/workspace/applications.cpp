/*
 * Finds desktop entries on disk, parses them, and turns their icon and command values into a file
 * path and an argument list. desktop_entries walks the folders from application_folders in order
 * of priority and hands each ".desktop" file to read_desktop_entry, which loads the bytes and
 * passes them to parse_desktop_entry. icon_file derives its search roots from the same folder
 * list, so icons follow the same precedence. No results are cached: the environment and the file
 * system are consulted again on each call.
 */
#include "platform/workspace/applications.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>

#include "common/files.h"

namespace platform::workspace {
namespace {

namespace fs = std::filesystem;

// Newlines are not in the set because the parser has already split at them; "\r" is, so files with
// CRLF line ends parse the same.
std::string trimmed(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return "";
  auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

std::vector<std::string> split_paths(const std::string& list) {
  std::vector<std::string> paths;
  std::size_t start = 0;
  // The bound is "<=" so that the last part, which no colon ends, still gets its turn; start then
  // becomes size() + 1 and the loop stops. Empty parts are skipped: "/a::/b" gives "/a" and "/b".
  while (start <= list.size()) {
    auto colon = list.find(':', start);
    if (colon == std::string::npos) colon = list.size();
    if (colon > start) paths.push_back(list.substr(start, colon - start));
    start = colon + 1;
  }
  return paths;
}

}  // namespace

std::vector<std::string> application_folders() {
  std::vector<std::string> folders;
  const char* data_home = std::getenv("XDG_DATA_HOME");
  // A variable that is set but empty counts as unset.
  folders.push_back(data_home && *data_home
                        ? tavlo::join_path(data_home, "applications")
                        : tavlo::join_path(tavlo::home_dir(), ".local/share/applications"));
  const char* data_dirs = std::getenv("XDG_DATA_DIRS");
  for (const auto& dir :
       split_paths(data_dirs && *data_dirs ? data_dirs : "/usr/local/share:/usr/share"))
    folders.push_back(tavlo::join_path(dir, "applications"));
  return folders;
}

std::optional<DesktopEntry> read_desktop_entry(const std::string& path, const std::string& id) {
  auto read =
      tavlo::read_regular_file(path, {.max_bytes = kDesktopEntryLimit, .follow_link = true});
  if (read.status != tavlo::ReadStatus::kOk) return std::nullopt;
  return parse_desktop_entry(read.bytes, path, id);
}

std::optional<DesktopEntry> parse_desktop_entry(std::string_view text, const std::string& path,
                                                const std::string& id) {
  // The values follow the field order of DesktopEntry, so a field added or moved there must be
  // matched here.
  DesktopEntry entry{id, path, "", "", "", "", false};
  bool in_entry = false, seen_entry = false, application = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string line = trimmed(rest.substr(0, end));
    // On a last line without a newline, end is npos and end + 1 would wrap to 0, removing nothing
    // and looping forever; hence the separate case.
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Any other group header switches this off, so the Name and Exec of an action group further
      // down do not overwrite the entry's own.
      in_entry = line == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    // Only the first "=" splits, so "Exec=env A=1 prog" keeps the value "env A=1 prog".
    auto equals = line.find('=');
    if (!in_entry || equals == std::string::npos) continue;
    std::string key = trimmed(std::string_view(line).substr(0, equals));
    std::string value = trimmed(std::string_view(line).substr(equals + 1));
    // Keys are compared whole, so a translated "Name[de]" is ignored. When a key is repeated the
    // last value wins, except that background, once true, stays true.
    if (key == "Type") application = value == "Application";
    if (key == "Name") entry.name = value;
    if (key == "Exec") entry.exec = value;
    if (key == "StartupWMClass") entry.windowClass = value;
    if (key == "Icon") entry.icon = value;
    if ((key == "NoDisplay" || key == "Hidden") && value == "true") entry.background = true;
  }
  // A missing Exec is no reason to reject the entry; launch reports that later.
  if (!seen_entry || !application || entry.name.empty()) return std::nullopt;
  return entry;
}

std::vector<DesktopEntry> desktop_entries() {
  std::vector<DesktopEntry> entries;
  std::set<std::string> taken;
  for (const auto& folder : application_folders()) {
    std::error_code ec;
    // increment sets ec anew before the condition tests it, so a failed check on one file skips
    // that file, while an error in the walk itself ends this folder only.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& path = it->path();
      if (path.extension() != ".desktop" || !it->is_regular_file(ec)) continue;
      std::string id = fs::relative(path, folder, ec).replace_extension().string();
      for (char& c : id) {
        if (c == '/') c = '-';
      }
      if (taken.count(id)) continue;
      if (auto entry = read_desktop_entry(path.string(), id)) {
        // The id is taken only after a successful parse, so a broken file in an earlier folder
        // does not shadow a good one later. A Hidden entry does parse and does take its id, which
        // lets a user's copy hide the system's.
        taken.insert(id);
        entries.push_back(std::move(*entry));
      }
    }
  }
  return entries;
}

std::optional<std::string> icon_file(const std::string& icon) {
  auto exists = [](const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
  };
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') return exists(icon) ? std::optional(icon) : std::nullopt;
  // The sizes nearest to 96 pixels first, larger ones before smaller ones.
  static constexpr const char* kSizes[] = {"96x96", "128x128", "192x192", "256x256", "512x512",
                                           "72x72", "64x64",   "48x48",   "36x36",   "32x32",
                                           "24x24", "22x22",   "16x16"};
  // Each folder ends in "applications", so its parent is the data folder:
  // "/usr/share/applications" gives "/usr/share".
  std::vector<std::string> data_dirs;
  for (const auto& folder : application_folders())
    data_dirs.push_back(fs::path(folder).parent_path().string());
  // Size is the outer loop, so a 96x96 picture in the last folder beats a 128x128 one in the
  // first.
  for (const char* size : kSizes) {
    for (const auto& dir : data_dirs) {
      std::string candidate = dir + "/icons/hicolor/" + size + "/apps/" + icon + ".png";
      if (exists(candidate)) return candidate;
    }
  }
  for (const auto& dir : data_dirs) {
    std::string candidate = dir + "/pixmaps/" + icon + ".png";
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

// `started` tells an empty argument from none: a pair of quotes with nothing between them yields
// "", while a lone %f yields nothing. For example, foo "a b"%f c%% becomes "foo", "a b" and "c%".
// A "%" at the very end is kept as it is.
std::vector<std::string> exec_arguments(const std::string& exec) {
  std::vector<std::string> arguments;
  std::string current;
  bool quoted = false, started = false;
  for (std::size_t i = 0; i < exec.size(); ++i) {
    char c = exec[i];
    if (quoted) {
      // Only inside quotes does a backslash take the next character literally; outside them it is
      // an ordinary character.
      if (c == '\\' && i + 1 < exec.size()) {
        current += exec[++i];
      } else if (c == '"') {
        quoted = false;
      } else {
        current += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = started = true;
    } else if (c == ' ' || c == '\t') {
      if (started) arguments.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next argument is
      // built.
      current.clear();
      started = false;
    } else if (c == '%' && i + 1 < exec.size()) {
      // A field code stands for files or URLs we do not pass; "%%" is a percent sign.
      if (exec[++i] == '%') current += '%', started = true;
    } else {
      current += c;
      started = true;
    }
  }
  if (quoted) return {};
  if (started) arguments.push_back(std::move(current));
  return arguments;
}

}  // namespace platform::workspace
