/*
 * Goes three folders up from the running executable, X.app/Contents/MacOS/Tavlo to X.app, and
 * accepts only a folder ending in .app; the daemon lookup starts there and gives nothing when a
 * step fails.
 */
#include "Mac/ServerInstaller.h"

#include <filesystem>
#include <unistd.h>

namespace tavlo {

std::optional<std::string> ServerInstaller::bundlePath() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto bundle = exe.parent_path().parent_path().parent_path();
  if (bundle.extension() != ".app") return std::nullopt;
  return bundle.string();
}

std::optional<std::string> ServerInstaller::bundled() {
  auto bundle = bundlePath();
  if (!bundle) return std::nullopt;
  std::string path = *bundle + "/Contents/MacOS/tavlod";
  if (::access(path.c_str(), X_OK) != 0) return std::nullopt;
  return path;
}

}  // namespace tavlo
