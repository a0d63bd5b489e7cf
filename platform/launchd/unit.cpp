#include "platform/launchd/unit.h"

namespace platform::launchd {
namespace {

// A value inside double quotes on an ExecStart= or Environment= line: backslash and quote
// escaped, "%" (a specifier) doubled. On ExecStart= "$" would also expand a variable.
std::string quoted(const std::string& value, bool dollars) {
  std::string text = "\"";
  for (char c : value) {
    if (c == '\\' || c == '"') text += '\\';
    if (c == '%') text += '%';
    if (dollars && c == '$') text += '$';
    if (c == '\n') {
      text += "\\n";
      continue;
    }
    text += c;
  }
  return text + '"';
}

// A path after "append:", which systemd takes unquoted to the end of the line.
std::string specifiers_escaped(const std::string& path) {
  std::string text;
  for (char c : path) {
    if (c == '%') text += '%';
    text += c;
  }
  return text;
}

}  // namespace

std::string unit_name(const Agent& agent) {
  return agent.label + ".service";
}

std::string unit_text(const Agent& agent) {
  std::string text =
      "# Written by Tavlo, which rewrites it whenever the app moves or its daemon changes.\n"
      "[Unit]\n"
      "Description=Tavlo daemon (" +
      agent.label +
      ")\n"
      "StartLimitIntervalSec=0\n"
      "\n"
      "[Service]\n"
      "ExecStart=" +
      quoted(agent.program, true) + "\n";
  for (const auto& [name, value] : agent.environment)
    text += "Environment=" + quoted(name + "=" + value, false) + "\n";
  text +=
      "Restart=always\n"
      "RestartSec=" +
      std::to_string(agent.throttle.count()) +
      "\n"
      "StandardOutput=append:" +
      specifiers_escaped(agent.log_path) +
      "\n"
      "StandardError=append:" +
      specifiers_escaped(agent.log_path) +
      "\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return text;
}

}  // namespace platform::launchd
