#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tavlo {

// Where the outside terminal app Vaz is found on this Mac.
class Vaz {
 public:
  static constexpr const char* kServerProgram =
      "/Applications/Vaz.app/Contents/Helpers/Vaz Server.vaz/Contents/MacOS/vaz";
  // How long the start of Vaz's server may take before it is killed.
  static constexpr auto kServerStartLimit = std::chrono::seconds(15);

  // Vaz's unix-domain socket: "Library/Application Support/vaz/server.sock" in the home folder.
  static std::string socket();
  // Whether anything is at socket(): Vaz's server has started (and may still be running).
  static bool socketPresent();
  // Vaz's server program, when it is installed here (through the tools resolver, looked up anew on
  // every call); Vaz counts as installed exactly when this is present.
  static std::optional<std::string> serverProgram();
  // When Vaz is installed and socketPresent() is false, runs its server program with "ls -q" and
  // waits for it to exit (at most kServerStartLimit): its exit means Vaz's server is up. Blocking:
  // callers run it on the blocking pool.
  static void ensureServer();
};

}  // namespace tavlo
