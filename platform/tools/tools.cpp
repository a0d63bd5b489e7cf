/*
 * Turns a requested program into the path of an executable on this machine, or into nothing.
 * `resolve` cuts the request down to its base name and tries the fixture folder, the path as given
 * and finally PATH, stopping at the first executable regular file. It keeps no state and reads the
 * environment on every call, so a changed variable takes effect at once.
 */
#include "platform/tools/tools.h"

#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cstdlib>

namespace platform::tools {
namespace {

// Programs whose Linux namesakes take the same arguments and print the same output.
constexpr std::array<std::string_view, 19> kPortable = {
    "sh",        "ps",        "pgrep",    "lsof",    "tmux",
    "curl",      "git",       "kill",     "docker",  "brew",
    "tailscale", "env",       "zsh",      "bash",    "gdk-pixbuf-thumbnailer",
    "xdg-open",  "systemctl", "loginctl", "xdg-mime"};

// Programs of the Linux desktops themselves that stand in for a part of System Settings: each
// desktop's settings of the programs started at login.
constexpr std::array<std::string_view, 6> kDesktopSettings = {
    "gnome-session-properties", "systemsettings",    "xfce4-session-settings",
    "mate-session-properties",  "cinnamon-settings", "lxqt-config-session"};

// `stat` follows symbolic links, so a link to a program counts. The regular-file test is needed
// because directories usually carry the execute bit too and would pass `access`.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// A path that ends in a slash gives an empty name, which `resolve` turns down.
std::string_view base_name(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::optional<std::string> resolve(std::string_view program) {
  std::string_view name = base_name(program);
  if (name.empty()) return std::nullopt;
  // A fixture folder without the program does not end the search; the later steps still apply.
  if (const char* fixtures = std::getenv("TAVLO_TOOLS_DIR"); fixtures && *fixtures) {
    std::string candidate = std::string(fixtures) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  if (!program.empty() && program.front() == '/') {
    std::string path(program);
    if (is_executable_file(path)) return path;
  }
  bool portable = false;
  for (auto p : kPortable) portable = portable || p == name;
  for (auto p : kDesktopSettings) portable = portable || p == name;
  // The lists limit only the PATH search: an absolute path that exists has already been returned.
  if (!portable) return std::nullopt;
  const char* path_env = std::getenv("PATH");
  std::string_view dirs = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  // Takes one folder per round. With "/usr/bin::/bin" and "ps" it tries /usr/bin/ps, skips the
  // empty entry and tries /bin/ps.
  while (!dirs.empty()) {
    auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/" + std::string(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace platform::tools
