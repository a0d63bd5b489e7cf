#include "Mac/Setup/ServerInstaller.h"

#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "common/process.h"
#include "platform/defaults/plist.h"
#include "platform/tools/tools.h"

namespace tavlo {
namespace {

using platform::Plist;
using namespace std::chrono_literals;

constexpr const char* kLaunchctl = "/bin/launchctl";
// The exit status of a launchctl that could not be started, as a shell reports a missing command.
constexpr int kNotStarted = 127;
// After bootout the agent may take a moment to go: up to 20 checks, 250 ms apart.
constexpr int kGonePolls = 20;
constexpr auto kGonePollInterval = 250ms;
// Loading is tried up to 3 times, 1 s apart.
constexpr int kBootstrapTries = 3;
constexpr auto kBootstrapRetryDelay = 1s;

std::string userDomain() {
  return "gui/" + std::to_string(::getuid());
}
std::string agentTarget() {
  return userDomain() + "/" + ServerInstaller::kLabel;
}
std::string daemonLog() {
  return join_path(home_dir(), "Library/Logs/tavlod.log");
}

// The daemon file's modification time in whole Unix seconds and its size: a replaced daemon
// changes it, and with it the agent's file.
std::string buildStamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "0-0";
  return std::to_string(st.st_mtim.tv_sec) + "-" + std::to_string(st.st_size);
}

Plist agentPlist(const std::string& daemon) {
  return Plist::dictionary({
      {"Label", Plist::string(ServerInstaller::kLabel)},
      {"ProgramArguments", Plist::array({Plist::string(daemon)})},
      {"RunAtLoad", Plist::boolean(true)},
      {"KeepAlive", Plist::boolean(true)},
      {"ThrottleInterval", Plist::integer(5)},
      {"LimitLoadToSessionType", Plist::string("Aqua")},
      {"ProcessType", Plist::string("Interactive")},
      {"EnvironmentVariables",
       Plist::dictionary({{"TAVLO_SERVER_BUILD", Plist::string(buildStamp(daemon))}})},
      {"StandardOutPath", Plist::string(daemonLog())},
      {"StandardErrorPath", Plist::string(daemonLog())},
  });
}

// Whether the agent file already runs `daemon` of this build. Only the three entries that an app
// move, a daemon update or an older agent file change are compared; the others are left to the
// user.
bool isCurrent(const std::optional<Plist>& file, const std::string& daemon) {
  if (!file || file->type() != Plist::Type::dictionary) return false;
  auto arguments = file->get("ProgramArguments");
  if (!arguments || arguments->type() != Plist::Type::array) return false;
  auto items = arguments->items();
  for (const auto& item : items) {
    if (!item.stringValue()) return false;
  }
  if (items.empty() || items.front().stringValue() != daemon) return false;

  auto environment = file->get("EnvironmentVariables");
  if (!environment || environment->type() != Plist::Type::dictionary) return false;
  for (const auto& [name, value] : environment->entries()) {
    if (!value.stringValue()) return false;
  }
  auto build = environment->get("TAVLO_SERVER_BUILD");
  if (!build || build->stringValue() != buildStamp(daemon)) return false;

  auto processType = file->get("ProcessType");
  return processType && processType->stringValue() == "Interactive";
}

// Runs launchctl with `arguments`, its output discarded, and waits for its exit status.
int launchctl(const std::string& program, const std::vector<std::string>& arguments) {
  auto status = run_program(program, arguments);
  return status ? *status : kNotStarted;
}

}  // namespace

std::string ServerInstaller::agentPath() {
  return join_path(home_dir(), std::string("Library/LaunchAgents/") + kLabel + ".plist");
}

void ServerInstaller::ensure() {
  ensure(AppBundle::daemon());
}

void ServerInstaller::ensure(const std::optional<std::string>& daemon) {
  if (!daemon) {
    log("no bundled tavlod; leaving the LaunchAgent as it is");
    return;
  }
  std::string path = agentPath();
  if (isCurrent(Plist::readFile(path), *daemon)) return;

  // A new account may not have the LaunchAgents folder yet.
  auto written = make_dirs(join_path(home_dir(), "Library/LaunchAgents"));
  if (written) written = write_file_atomic(path, agentPlist(*daemon).xml());
  if (!written) {
    log("couldn't write the LaunchAgent: " + written.error().message);
    return;
  }
  log("tavlod LaunchAgent now runs " + *daemon);
  restart();
}

void ServerInstaller::restart() {
  auto program = platform::tools::resolve(kLaunchctl);
  if (!program) {
    log("launchctl isn't installed, so the tavlod LaunchAgent isn't loaded");
    return;
  }
  launchctl(*program, {"bootout", agentTarget()});
  for (int poll = 0; poll < kGonePolls; ++poll) {
    if (launchctl(*program, {"print", agentTarget()}) != 0) break;
    std::this_thread::sleep_for(kGonePollInterval);
  }
  for (int attempt = 0; attempt < kBootstrapTries; ++attempt) {
    if (launchctl(*program, {"bootstrap", userDomain(), agentPath()}) == 0) break;
    std::this_thread::sleep_for(kBootstrapRetryDelay);
  }
}

}  // namespace tavlo
