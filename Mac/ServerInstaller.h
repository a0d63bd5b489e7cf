#pragma once

#include <optional>
#include <string>

namespace tavlo {

// Installs and refreshes the daemon's LaunchAgent.
class ServerInstaller {
 public:
  // The daemon inside this app's bundle (<bundle>/Contents/MacOS/tavlod) when it exists and is
  // executable.
  static std::optional<std::string> bundled();
  // The bundle that holds this program (X.app for X.app/Contents/MacOS/Tavlo), when there is one.
  static std::optional<std::string> bundlePath();
};

}  // namespace tavlo
