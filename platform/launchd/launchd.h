#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace platform::launchd {

// A per-user agent as a LaunchAgent describes it: one program without arguments, started at
// login and again whenever it exits (no sooner than `throttle` after its last start), with its
// standard output and error appended to `log_path`.
struct Agent {
  std::string label;
  std::string program;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string log_path;
  std::chrono::seconds throttle{5};
  // The file the program holds an exclusive lock on while it runs, with its process id inside
  // (`tavlo::take_instance_lock`); "" when it holds none. A second copy of such a program exits
  // at once, so a manager that finds the lock held watches that copy instead of starting one.
  std::string lock_path;

  bool operator==(const Agent&) const = default;
};

// Where the manager's own events go (which backend runs, a start, an exit); one line each.
using LogSink = std::function<void(const std::string&)>;

// The service manager that keeps a per-user agent running, in place of launchd.
// Thread-safe: the installer's `ensure()` at start and a user's restart may overlap.
//
// Selection happens once, in `create()`.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Which backend this is, for the one log line that says so.
  virtual std::string_view name() const = 0;
  // Whether the manager already runs `agent` as it stands, so that nothing needs reloading.
  virtual bool current(const Agent& agent) = 0;
  // Whether the agent is loaded (launchctl's "print").
  virtual bool loaded(const Agent& agent) = 0;
  // Unloads the agent, waits up to 5 s for it to be gone, and loads `agent` (launchctl's
  // "bootout", "print" and "bootstrap"). Fails when nothing could load it.
  virtual tavlo::Result<void> restart(const Agent& agent) = 0;
  // Called when the app quits: a manager that lives inside the app stops what it runs; one that
  // outlives the app leaves the agent running.
  virtual void shutdown() {}
  // How the agent's program last ended under this manager ("exited with status 1", "was ended by
  // signal 9"), when it has ended since this manager began watching it; nothing when the manager
  // does not tell.
  virtual std::optional<std::string> last_exit() { return std::nullopt; }

  // `TAVLO_LAUNCHD` chooses: "systemd", "supervisor" or "none" (tests that start the daemon
  // themselves). Otherwise the systemd user manager when one answers, else the supervisor.
  static std::unique_ptr<ServiceManager> create(LogSink log);
};

// The systemd user manager, driven through `systemctl --user` (found by the tools resolver); the
// agent becomes the user unit `<label>.service` under ~/.config/systemd/user. Nullptr when there
// is no systemctl or no user manager answers (a container, a bare X session).
std::unique_ptr<ServiceManager> create_systemd();

// Timings of the supervisor; tests shorten them.
struct SupervisorOptions {
  // The wait before restarting a program that exited; it doubles, up to `max_delay`, while the
  // program keeps exiting within `stable_after` of its start.
  std::chrono::milliseconds first_delay{1000};
  std::chrono::milliseconds max_delay{60000};
  std::chrono::milliseconds stable_after{10000};
  // How long a stopped program may take to end before it is killed.
  std::chrono::milliseconds stop_limit{5000};
};

// The stand-in where no user manager answers: the app itself starts the agent's program in a
// session of its own, with no descriptor of the app's, and starts it again when it exits, with a
// back-off. The program's id is kept in `state_dir`, so that an app started again after a crash
// takes over the program its predecessor started instead of starting a second one; a program that
// something else started (found holding the agent's lock) is watched the same way, and started
// again by the supervisor once it ends. It runs only while the app runs: `shutdown()` stops the
// program, unless something else started it.
std::unique_ptr<ServiceManager> create_supervisor(std::string state_dir, LogSink log,
                                                  SupervisorOptions options = {});

// Nothing keeps the agent running: every restart fails and says so.
std::unique_ptr<ServiceManager> create_none();

}  // namespace platform::launchd
