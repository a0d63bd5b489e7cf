#pragma once

#include <optional>
#include <string>

namespace tavlo {

// Where this program sits in its bundle: the app runs the daemon from its own bundle.
class AppBundle {
 public:
  // The bundle that holds this program (X.app for X.app/Contents/MacOS/Tavlo), when there is one.
  static std::optional<std::string> path();
  // The daemon inside this app's bundle (<bundle>/Contents/MacOS/tavlod) when it exists and is
  // executable.
  static std::optional<std::string> daemon();
};

}  // namespace tavlo
