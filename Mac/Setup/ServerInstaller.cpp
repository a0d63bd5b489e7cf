#include "Mac/Setup/ServerInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/instance_lock.h"
#include "platform/defaults/plist.h"
#include "platform/launchd/launchd.h"

namespace tavlo {
namespace {

using platform::Plist;

// The end of the daemon's log that is read for its last line, and how much of that line is shown.
constexpr off_t kLogTail = 4096;
constexpr std::size_t kShownLogLine = 300;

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

// The agent as its file describes it, for the service manager; nothing when the file is missing
// or names no program.
std::optional<platform::launchd::Agent> agentOf(const std::optional<Plist>& file) {
  if (!file || file->type() != Plist::Type::dictionary) return std::nullopt;
  auto arguments = file->get("ProgramArguments");
  if (!arguments || arguments->type() != Plist::Type::array || arguments->items().empty())
    return std::nullopt;
  auto program = arguments->items().front().stringValue();
  if (!program) return std::nullopt;
  platform::launchd::Agent agent{.label = ServerInstaller::kLabel,
                                 .program = *program,
                                 .environment = {},
                                 .log_path = daemonLog(),
                                 .lock_path = daemon_lock_path()};
  if (auto environment = file->get("EnvironmentVariables");
      environment && environment->type() == Plist::Type::dictionary) {
    for (const auto& [name, value] : environment->entries()) {
      if (auto text = value.stringValue()) agent.environment.emplace_back(name, *text);
    }
  }
  if (auto log = file->get("StandardOutPath"); log && log->stringValue())
    agent.log_path = *log->stringValue();
  if (auto throttle = file->get("ThrottleInterval"); throttle && throttle->integerValue())
    agent.throttle = std::chrono::seconds(*throttle->integerValue());
  return agent;
}

std::mutex managerMutex;
std::unique_ptr<platform::launchd::ServiceManager> managerInstance;

// The service manager in place of launchd, chosen (and logged) once, at its first use.
platform::launchd::ServiceManager& manager() {
  std::lock_guard lock(managerMutex);
  if (!managerInstance)
    managerInstance =
        platform::launchd::ServiceManager::create([](const std::string& line) { log(line); });
  return *managerInstance;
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
  auto file = Plist::readFile(path);
  if (isCurrent(file, *daemon) && manager().current(*agentOf(file))) return;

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
  auto agent = agentOf(Plist::readFile(agentPath()));
  if (!agent) {
    log("no LaunchAgent file names tavlod, so there is nothing to load");
    return;
  }
  if (auto loaded = manager().restart(*agent); !loaded)
    log("couldn't load the tavlod LaunchAgent: " + loaded.error().message);
}

void ServerInstaller::shutdown() {
  std::lock_guard lock(managerMutex);
  if (managerInstance) managerInstance->shutdown();
}

std::string ServerInstaller::lastLogLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  auto start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  // "2026-03-04T05:06:07.123456Z ERROR message": the time and the level say nothing here.
  if (line.size() > 34 && line[4] == '-' && line[10] == 'T' && line[26] == 'Z' && line[27] == ' ' &&
      line[33] == ' ')
    line.remove_prefix(34);
  if (line.starts_with("tavlod: ")) line.remove_prefix(8);
  std::string shown(utf8_prefix(line, kShownLogLine));
  for (char& c : shown) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return shown;
}

std::string ServerInstaller::whyNotRunning() {
  std::optional<std::string> ended;
  {
    std::lock_guard lock(managerMutex);
    if (managerInstance) ended = managerInstance->last_exit();
  }
  std::string line;
  UniqueFd log(::open(daemonLog().c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (log.get() >= 0 && ::fstat(log.get(), &st) == 0) {
    std::string tail(std::size_t(std::min<off_t>(st.st_size, kLogTail)), '\0');
    ssize_t n = ::pread(log.get(), tail.data(), tail.size(), st.st_size - off_t(tail.size()));
    if (n > 0) line = lastLogLine(std::string_view(tail.data(), std::size_t(n)));
  }
  if (ended && !line.empty()) return "tavlod " + *ended + ": " + line;
  if (ended) return "tavlod " + *ended;
  if (!line.empty()) return "its log ends with: " + line;
  return "";
}

}  // namespace tavlo
