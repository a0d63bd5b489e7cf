#include "platform/processes/processes.h"

#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>
#include <string_view>
#include <utility>

#include "common/encoding.h"
#include "common/files.h"

namespace platform::processes {
namespace {

std::string proc_file(int32_t pid, std::string_view name) {
  return "/proc/" + std::to_string(pid) + "/" + std::string(name);
}

// The target of a link of /proc; nothing when it cannot be read or is longer than a path can be.
std::optional<std::string> read_link(const std::string& link) {
  std::string target(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
  if (n <= 0 || std::size_t(n) >= target.size()) return std::nullopt;
  target.resize(std::size_t(n));
  return target;
}

std::optional<std::string> read_proc(int32_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  auto read = tavlo::read_file(proc_file(pid, name));
  if (read.status != tavlo::ReadStatus::kOk) return std::nullopt;
  return std::move(read.bytes);
}

// The fields of /proc/<pid>/stat after the command name, which is in parentheses and may itself
// hold blanks and parentheses: the first of them is the state (field 3 of proc(5)).
struct StatFields {
  std::string command;
  std::vector<std::string_view> rest;
  std::string text;  // owns what `rest` points into
};

std::optional<StatFields> read_stat(int32_t pid) {
  auto text = read_proc(pid, "stat");
  if (!text) return std::nullopt;
  StatFields fields;
  fields.text = std::move(*text);
  std::string_view view = fields.text;
  auto open = view.find('(');
  auto close = view.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  fields.command = std::string(view.substr(open + 1, close - open - 1));
  fields.rest = tavlo::split_fields(view.substr(close + 1), " \n");
  return fields;
}

// Positions in StatFields::rest (proc(5) numbers from 1 and counts pid and command).
constexpr std::size_t kParentField = 4 - 3;
constexpr std::size_t kThreadsField = 20 - 3;
constexpr std::size_t kStartField = 22 - 3;

// The second value of the "Uid:" line of /proc/<pid>/status: the effective user id.
std::optional<uint32_t> effective_uid(int32_t pid) {
  auto status = read_proc(pid, "status");
  if (!status) return std::nullopt;
  std::string_view text = *status;
  auto line = text.find("\nUid:");
  if (line == std::string_view::npos) return std::nullopt;
  text.remove_prefix(line + 5);
  auto ids = tavlo::split_fields(text.substr(0, text.find('\n')), " \t");
  if (ids.size() < 2) return std::nullopt;
  return tavlo::parse_number<uint32_t>(ids[1]);
}

// The boot time in Unix seconds: the "btime" of /proc/stat, which the kernel gives as the
// difference of these two clocks, read without having it print every processor's counters
// for each process asked about.
std::optional<int64_t> boot_seconds() {
  timespec real{};
  timespec boot{};
  if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) {
    return std::nullopt;
  }
  constexpr int64_t kBillion = 1'000'000'000;
  int64_t nanoseconds =
      (int64_t(real.tv_sec) - boot.tv_sec) * kBillion + (int64_t(real.tv_nsec) - boot.tv_nsec);
  return nanoseconds / kBillion;
}

int pidfd_open(int32_t pid) {
  return int(::syscall(SYS_pidfd_open, pid, 0));
}

}  // namespace

std::vector<int32_t> list_pids() {
  std::vector<int32_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = tavlo::parse_number<int32_t>(entry->d_name);
    if (pid && *pid > 0) pids.push_back(*pid);
  }
  ::closedir(dir);
  return pids;
}

std::optional<ShortInfo> short_info(int32_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->rest.size() <= kParentField) return std::nullopt;
  auto ppid = tavlo::parse_number<uint32_t>(stat->rest[kParentField]);
  auto uid = effective_uid(pid);
  if (!ppid || !uid) return std::nullopt;
  return ShortInfo{*ppid, *uid, std::move(stat->command)};
}

std::optional<int64_t> start_time(int32_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->rest.size() <= kStartField) return std::nullopt;
  auto ticks = tavlo::parse_number<int64_t>(stat->rest[kStartField]);
  auto boot = boot_seconds();
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (!ticks || !boot || per_second <= 0) return std::nullopt;
  return *boot + *ticks / per_second;
}

std::optional<std::string> executable_link(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_link(proc_file(pid, "exe"));
}

std::optional<std::string> executable_path(int32_t pid) {
  auto path = executable_link(pid);
  // The kernel marks the executable of a process whose file was replaced or removed.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path && path->ends_with(kDeleted)) path->resize(path->size() - kDeleted.size());
  return path;
}

std::optional<std::string> command_name(int32_t pid) {
  auto name = read_proc(pid, "comm");
  if (!name) return std::nullopt;
  while (!name->empty() && name->back() == '\n') name->pop_back();
  if (name->empty()) return std::nullopt;
  return name;
}

std::optional<std::string> working_folder(int32_t pid) {
  if (pid <= 0) return std::nullopt;
  return read_link(proc_file(pid, "cwd"));
}

std::optional<int32_t> thread_count(int32_t pid) {
  auto stat = read_stat(pid);
  if (!stat || stat->rest.size() <= kThreadsField) return std::nullopt;
  return tavlo::parse_number<int32_t>(stat->rest[kThreadsField]);
}

std::optional<std::vector<std::string>> arguments(int32_t pid) {
  auto text = read_proc(pid, "cmdline");
  if (!text) return std::nullopt;
  std::vector<std::string> args;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return args;
}

std::optional<int32_t> process_id(uint64_t value) {
  if (value == 0 || value > uint64_t(std::numeric_limits<pid_t>::max())) return std::nullopt;
  return int32_t(value);
}

tavlo::Result<Process> Process::open(int32_t pid) {
  if (pid <= 0) return tavlo::system_error("no process has the id " + std::to_string(pid), ESRCH);
  int fd = pidfd_open(pid);
  if (fd < 0) return tavlo::system_error("no process " + std::to_string(pid), errno);
  return Process(tavlo::UniqueFd(fd), pid);
}

bool Process::alive() const {
  // Signal 0 checks without sending; a process we may not signal still exists.
  return ::syscall(SYS_pidfd_send_signal, fd_.get(), 0, nullptr, 0) == 0 || errno == EPERM;
}

tavlo::Result<void> Process::signal(int signal) const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), signal, nullptr, 0) != 0) {
    return tavlo::system_error("could not signal process " + std::to_string(pid_), errno);
  }
  return {};
}

}  // namespace platform::processes
