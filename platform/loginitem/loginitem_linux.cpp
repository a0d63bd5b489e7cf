#include "platform/loginitem/loginitem.h"

#include <unistd.h>
#include <cerrno>
#include <sstream>

#include "common/files.h"

namespace platform::loginitem {
namespace {

std::string autostartDir() {
  return tavlo::join_path(tavlo::home_dir(), ".config/autostart");
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.pop_back();
  auto start = text.find_first_not_of(" \t");
  return start == std::string::npos ? "" : text.substr(start);
}

}  // namespace

// Quoted, with the characters that are special inside quotes escaped, "%" doubled (a field code
// otherwise), and then the escapes of every string value of a desktop entry applied on top.
std::string exec_argument(const std::string& program) {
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
      inEntry = line == "[Desktop Entry]";
      sawEntry = sawEntry || inEntry;
      continue;
    }
    if (!inEntry) continue;
    auto equals = line.find('=');
    if (equals == std::string::npos) continue;
    std::string key = trimmed(line.substr(0, equals));
    std::string value = trimmed(line.substr(equals + 1));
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
  return tavlo::write_file_atomic(entryPath(), entry, 0644);
}

tavlo::Result<void> disable() {
  if (::unlink(entryPath().c_str()) != 0 && errno != ENOENT) {
    return tavlo::system_error("could not remove " + entryPath(), errno);
  }
  return {};
}

}  // namespace platform::loginitem
