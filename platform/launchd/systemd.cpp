// The agent as a systemd user unit: enabled for default.target (started at login), restarted
// whenever it exits, its output appended to the agent's log file.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "common/files.h"
#include "common/process.h"
#include "platform/launchd/launchd.h"
#include "platform/launchd/unit.h"
#include "platform/tools/tools.h"

namespace platform::launchd {
namespace {

using namespace std::chrono_literals;

// A systemctl that hangs (a user manager that stopped answering) must not hold the app's
// background thread for ever.
constexpr auto kSystemctlLimit = 10s;
// After "stop" the unit may take a moment to go: up to 20 checks, 250 ms apart.
constexpr int kGonePolls = 20;
constexpr auto kGonePollInterval = 250ms;
// Loading is tried up to 3 times, 1 s apart.
constexpr int kLoadTries = 3;
constexpr auto kLoadRetryDelay = 1s;

std::string unit_dir() {
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config == '/')
    return tavlo::join_path(config, "systemd/user");
  return tavlo::join_path(tavlo::home_dir(), ".config/systemd/user");
}

class SystemdManager : public ServiceManager {
 public:
  explicit SystemdManager(std::string systemctl) : systemctl_(std::move(systemctl)) {}

  std::string_view name() const override { return "the systemd user manager"; }

  bool current(const Agent& agent) override {
    auto file = tavlo::read_file(unit_path(agent));
    return file.status == tavlo::ReadStatus::kOk && file.bytes == unit_text(agent);
  }

  bool loaded(const Agent& agent) override {
    return systemctl({"is-active", "--quiet", unit_name(agent)}) == 0;
  }

  tavlo::Result<void> restart(const Agent& agent) override {
    auto written = tavlo::make_dirs(unit_dir());
    if (written) written = tavlo::write_file_atomic(unit_path(agent), unit_text(agent));
    if (!written) return tavlo::Error{"couldn't write the user unit: " + written.error().message};
    // systemd appends to the log file but does not create its folder, and would create the file
    // readable to all; it holds the names and addresses of the user's devices.
    auto slash = agent.log_path.rfind('/');
    if (slash != std::string::npos && slash > 0)
      (void)tavlo::make_dirs(agent.log_path.substr(0, slash));
    tavlo::UniqueFd log(
        ::open(agent.log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (log.get() >= 0) (void)::fchmod(log.get(), 0600);

    systemctl({"stop", unit_name(agent)});
    for (int poll = 0; poll < kGonePolls && loaded(agent); ++poll)
      std::this_thread::sleep_for(kGonePollInterval);
    for (int attempt = 0; attempt < kLoadTries; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(kLoadRetryDelay);
      if (systemctl({"daemon-reload"}) == 0 &&
          systemctl({"enable", "--now", unit_name(agent)}) == 0)
        return {};
    }
    return tavlo::Error{"systemctl couldn't start " + unit_name(agent)};
  }

 private:
  std::string unit_path(const Agent& agent) const {
    return tavlo::join_path(unit_dir(), unit_name(agent));
  }

  // The exit status of `systemctl --user <arguments>`; -1 when it could not be run to its end.
  int systemctl(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--user");
    auto status = tavlo::run_program(systemctl_, arguments,
                                     {.inherit_output = false, .limit = kSystemctlLimit});
    return status ? *status : -1;
  }

  std::string systemctl_;
};

}  // namespace

std::unique_ptr<ServiceManager> create_systemd() {
  auto systemctl = tools::resolve("systemctl");
  if (!systemctl) return nullptr;
  // Answers 0 only when a user manager is running for this user and reachable.
  auto answer = tavlo::run_program(*systemctl, {"--user", "show-environment"},
                                   {.inherit_output = false, .limit = kSystemctlLimit});
  if (!answer || *answer != 0) return nullptr;
  return std::make_unique<SystemdManager>(*systemctl);
}

}  // namespace platform::launchd
