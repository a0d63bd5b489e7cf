#pragma once

#include <optional>
#include <string>

#include "common/result.h"

namespace tavlo {

// Where this program sits in its bundle: the app runs the daemon from its own bundle.
class AppBundle {
 public:
  // The bundle that holds this program (X.app for X.app/Contents/MacOS/Tavlo), when there is one.
  static std::optional<std::string> path();
  // The daemon inside this app's bundle (<bundle>/Contents/MacOS/tavlod) when it exists and is
  // executable.
  static std::optional<std::string> daemon();
  // This program's own path.
  static std::optional<std::string> program();

  // Starts `program` again 0.7 s from now, from a shell that outlives this process, so that the
  // new copy comes up once this one has quit. The path reaches the shell as its parameter 0, so
  // it is never read as shell text.
  static Result<void> relaunchLater(const std::string& program);
};

}  // namespace tavlo
