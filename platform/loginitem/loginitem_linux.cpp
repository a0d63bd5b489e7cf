/*
 * Opening at login rests on one small desktop entry in the user's autostart folder, and that file
 * is the only record of it. Registering writes it whole, asking parses it afresh and removing
 * unlinks it, so an edit made by the desktop counts at the next call. Showing the settings matches
 * the session's desktop names against a table of programs, and falls back to opening the folder
 * itself.
 */
#include "platform/loginitem/loginitem.h"

#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "platform/tools/tools.h"
#include "platform/workspace/workspace.h"

namespace platform::loginitem {
namespace {

std::string autostartDir() {
  return tavlo::join_path(tavlo::home_dir(), ".config/autostart");
}

// A carriage return goes only from the end, so a line of a CRLF file still equals its plain form.
// Text of blanks alone gives an empty string.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  auto start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

// Each desktop's own settings of the programs it starts at login, by the name the desktop gives
// itself in XDG_CURRENT_DESKTOP.
struct StartupSettings {
  std::string_view desktop;
  const char* program;
  std::vector<std::string> args;
};
const std::vector<StartupSettings>& startupSettings() {
  static const std::vector<StartupSettings> table = {
      {"GNOME", "gnome-session-properties", {}},
      {"KDE", "systemsettings", {"kcm_autostart"}},
      {"XFCE", "xfce4-session-settings", {}},
      {"MATE", "mate-session-properties", {}},
      {"X-Cinnamon", "cinnamon-settings", {"startup"}},
      {"LXQt", "lxqt-config-session", {}},
  };
  return table;
}

// The desktops XDG_CURRENT_DESKTOP names, most specific first ("ubuntu:GNOME").
std::vector<std::string_view> currentDesktops() {
  // The names are views into the environment's own text, so they hold only until the variable
  // changes. Empty names are dropped: "ubuntu::GNOME" gives "ubuntu" and "GNOME".
  const char* value = std::getenv("XDG_CURRENT_DESKTOP");
  std::vector<std::string_view> names;
  std::string_view rest = value ? value : "";
  while (!rest.empty()) {
    auto colon = rest.find(':');
    if (colon != 0) names.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return names;
}

}  // namespace

// Quoted, with the characters that are special inside quotes escaped, "%" doubled (a field code
// otherwise), and then the escapes of every string value of a desktop entry applied on top.
std::string exec_argument(const std::string& program) {
  // The order of the two passes matters, since the second doubles the backslashes the first one
  // adds: a"b becomes "a\"b" and then "a\\"b", while one backslash in the path ends up as four.
  std::string quoted = "\"";
  for (char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string value;
  for (char c : quoted) {
    if (c == '\\')
      value += "\\\\";
    else if (c == '\n')
      value += "\\n";
    else if (c == '\t')
      value += "\\t";
    else if (c == '\r')
      value += "\\r";
    else
      value += c;
  }
  return value;
}

std::string entryPath() {
  return tavlo::join_path(autostartDir(), "com.velmora.tavlo.mac.desktop");
}

bool enabled() {
  auto read = tavlo::read_file(entryPath());
  if (read.status != tavlo::ReadStatus::kOk) return false;
  std::istringstream lines(read.bytes);
  bool inEntry = false;
  bool sawEntry = false;
  for (std::string line; std::getline(lines, line);) {
    line = trimmed(line);
    if (!line.empty() && line.front() == '[') {
      // Another header ends the entry's own group, so a Hidden key below it is not counted.
      inEntry = line == "[Desktop Entry]";
      sawEntry = sawEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
    // One switch-off decides at once; a later line with the same key can't undo it.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return sawEntry;
}

tavlo::Result<void> enable(const std::string& program) {
  if (auto made = tavlo::make_dirs(autostartDir(), 0700); !made) return made;
  std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tavlo\n"
      "Exec=" +
      exec_argument(program) +
      "\n"
      "X-GNOME-Autostart-enabled=true\n";
  // Written whole, so a Hidden=true left in an earlier entry is gone and the app counts as enabled
  // again.
  return tavlo::write_file_atomic(entryPath(), entry, 0644);
}

tavlo::Result<void> disable() {
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
    return tavlo::system_error("could not remove " + entryPath(), errno);
  }
  return {};
}

tavlo::Result<void> open_settings() {
  for (auto desktop : currentDesktops()) {
    for (const auto& settings : startupSettings()) {
      if (settings.desktop != desktop) continue;
      auto program = tools::resolve(settings.program);
      // A program that is missing or doesn't start is no failure yet, as the search goes on.
      // "ubuntu:GNOME" passes over "ubuntu", which has no row, and reaches GNOME.
      if (program && tavlo::start_detached(*program, settings.args)) return {};
    }
  }
  if (auto made = tavlo::make_dirs(autostartDir(), 0700); !made) return made;
  return workspace::open_url(workspace::file_uri(autostartDir()));
}

}  // namespace platform::loginitem
