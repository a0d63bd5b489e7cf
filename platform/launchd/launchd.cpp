/*
 * Picks the service manager that `TAVLO_LAUNCHD` asks for and supplies the one that runs nothing.
 * An unset or unknown value tries systemd first and then falls back to the supervisor.
 */
#include "platform/launchd/launchd.h"

#include <cstdlib>
#include <string_view>

#include "common/files.h"

namespace platform::launchd {
namespace {

class NoManager : public ServiceManager {
 public:
  std::string_view name() const override { return "nothing (TAVLO_LAUNCHD=none)"; }
  bool current(const Agent&) override { return false; }
  bool loaded(const Agent&) override { return false; }
  tavlo::Result<void> restart(const Agent& agent) override {
    return tavlo::Error{"no service manager keeps " + agent.program + " running"};
  }
};

}  // namespace

std::unique_ptr<ServiceManager> create_none() {
  return std::make_unique<NoManager>();
}

std::unique_ptr<ServiceManager> ServiceManager::create(LogSink log) {
  std::string_view forced = std::getenv("TAVLO_LAUNCHD") ? std::getenv("TAVLO_LAUNCHD") : "";
  std::unique_ptr<ServiceManager> manager;
  if (forced == "none") {
    manager = create_none();
  } else if (forced != "supervisor") {
    manager = create_systemd();
  }
  std::string fallback;
  // No manager yet means that the supervisor was asked for or systemd could not be had. Only an
  // explicit "systemd" gets the explanation in the log line; the default falls back silently.
  if (!manager) {
    if (forced == "systemd")
      fallback = "TAVLO_LAUNCHD=systemd, but no systemd user manager answers: ";
    manager = create_supervisor(tavlo::caches_dir(), log);
  }
  if (log) log(fallback + "tavlod is kept running by " + std::string(manager->name()));
  return manager;
}

}  // namespace platform::launchd
