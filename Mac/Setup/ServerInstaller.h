#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// Installs and refreshes the daemon's LaunchAgent, so that the service manager (platform/launchd:
// the systemd user manager, or the app's own supervisor) runs the daemon of the running app.
// Static operations only; `ensure()` and `restart()` block for seconds while the manager works,
// so they are called on background threads only.
class ServerInstaller {
 public:
  static constexpr const char* kLabel = "com.velmora.tavlo.agent";

  // ~/Library/LaunchAgents/com.velmora.tavlo.agent.plist
  static std::string agentPath();

  // Brings the agent file up to date with the bundled daemon (`AppBundle::daemon()`) and reloads
  // the agent when the file changed.
  static void ensure();
  // The same for the daemon at `daemon` (nothing: no daemon in the bundle).
  static void ensure(const std::optional<std::string>& daemon);
  // Unloads the agent, waits up to 5 s for it to be gone, and loads it again from its file.
  static void restart();
  // At quit: a manager that lives in the app (the supervisor) stops the daemon it runs.
  static void shutdown();
  // Why the daemon is not running: how it last ended under the app's service manager, and the
  // last line of its log, without the line's time and level; "" when neither tells anything.
  static std::string whyNotRunning();
  // The last line of the daemon log `text` (the end of the file), as `whyNotRunning` shows it.
  static std::string lastLogLine(std::string_view text);
};

}  // namespace tavlo
