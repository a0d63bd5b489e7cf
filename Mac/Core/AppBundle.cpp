/*
 * Finds the bundle and its daemon from the running executable's own path, each lookup giving
 * nothing when the one before it does.
 */
#include "Mac/Core/AppBundle.h"

#include <unistd.h>
#include <filesystem>

#include "common/process.h"

namespace tavlo {

std::optional<std::string> AppBundle::program() {
  auto exe = own_executable();
  if (!exe) return std::nullopt;
  return std::move(*exe);
}

std::optional<std::string> AppBundle::path() {
  auto exe = program();
  if (!exe) return std::nullopt;
  // Three steps up: /x/T.app/Contents/MacOS/Tavlo gives MacOS, then Contents, then /x/T.app.
  auto bundle = std::filesystem::path(*exe).parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle.string();
}

std::optional<std::string> AppBundle::daemon() {
  auto bundle = path();
  if (!bundle) return std::nullopt;
  std::string daemon = *bundle + "/Contents/MacOS/tavlod";
  if (::access(daemon.c_str(), X_OK) != 0) return std::nullopt;
  return daemon;
}

Result<void> AppBundle::relaunchLater(const std::string& program) {
  // exec lets the program take over the shell's process, so no shell stays behind waiting.
  return start_detached("/bin/sh", {"-c", "sleep 0.7; exec \"$0\"", program});
}

}  // namespace tavlo
