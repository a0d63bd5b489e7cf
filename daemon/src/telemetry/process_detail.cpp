/*
 * Builds the JSON detail of one process and quits a process on request, working from a fresh
 * sample of that process. For the detail, the shared table is refreshed first and lends its CPU
 * and memory figures; the sample then goes through process_row, and the parent, command line,
 * times and bundle facts are added. A quit opens a handle on the process before reading its
 * records, checks owner and name on the sample, and signals through that same handle last. Both
 * hold the names lock just around process_row, because it fills the shared cache of user names.
 */
#include "daemon/src/telemetry/process_detail.h"

#include <signal.h>

#include <array>
#include <cmath>
#include <ctime>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/process.h"
#include "daemon/src/core/log.h"
#include "daemon/src/telemetry/process_rows.h"
#include "platform/defaults/plist.h"
#include "platform/processes/processes.h"
#include "platform/tools/tools.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::telemetry";
// Shown as the parent when its id is 0 or it can no longer be sampled.
constexpr std::string_view kNoParent = "\u2014";
// `ps -o etime=` for one process answers at once; it must not hold a request long.
constexpr std::chrono::seconds kEtimeLimit{5};
// Matched whole and with exact case against the display name, not the file name: a program in
// Tavlo.app/Contents/MacOS/ is displayed as "Tavlo" whatever its file is called.
constexpr std::array<std::string_view, 3> kProtectedNames = {"Tavlo", "tavlod", "loginwindow"};

// The start of a process the system gave none for, from `ps`'s run time; 0 when it cannot tell.
int64_t start_from_ps(uint32_t pid, int64_t now) {
  auto ps = platform::tools::resolve("/bin/ps");
  if (!ps) return 0;
  tavlo::RunOptions options;
  options.capture_output = true;
  options.limit = kEtimeLimit;
  // The empty heading after `etime=` keeps `ps` from printing a title line, so the output is the
  // bare value, padded and ended by a newline until it is trimmed below.
  auto run =
      tavlo::run_program_capturing(*ps, {"-o", "etime=", "-p", std::to_string(pid)}, options);
  if (!run) return 0;
  return start_from_etime(tavlo::trim_white_space(tavlo::utf8_lossy(run->output)), now);
}

std::string local_time_text(int64_t seconds) {
  std::time_t time = std::time_t(seconds);
  std::tm local{};
  std::array<char, 64> text{};
  if (!::localtime_r(&time, &local)) return {};
  // `%e` pads a one-digit day with a blank, which keeps the text the same width through the month.
  std::size_t length = std::strftime(text.data(), text.size(), "%a %b %e %H:%M:%S %Y", &local);
  return std::string(text.data(), length);
}

// The last ordinary component of a path, or the whole path when it has none.
std::string last_component(const std::string& path) {
  std::string_view view = path;
  while (view.size() > 1 && view.ends_with('/')) view.remove_suffix(1);
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is taken.
  // "/usr/bin/" gives "bin"; "/" leaves nothing and comes back whole.
  std::string_view last = view.substr(view.rfind('/') + 1);
  if (last.empty() || last == "." || last == "..") return path;
  return std::string(last);
}

std::string parent_name(uint32_t ppid) {
  auto parent = sample_process(int32_t(ppid), std::nullopt);
  if (!parent || ppid == 0) return std::string(kNoParent);
  // Here the path field holds a command, not a path, so its slashes must not be read as folders.
  if (parent->command_only) return parent->path;
  if (auto app = bundle_app_name(parent->path)) return *app;
  return last_component(parent->path);
}

// JSON has no NaN or infinity, so such a value becomes an explicit null.
Json number_or_null(double value) {
  return std::isfinite(value) ? Json(value) : Json();
}

// Null when the plist could not be read, lacks the key, or holds something other than a string
// there.
Json bundle_text(const std::optional<platform::Plist>& info, std::string_view key) {
  if (!info) return Json();
  auto value = info->get(key);
  auto text = value ? value->stringValue() : std::nullopt;
  return text ? Json(tavlo::utf8_lossy(*text)) : Json();
}

}  // namespace

std::string format_elapsed(int64_t seconds) {
  // A start later than `now`, as after the clock was set back, shows as "00:00" instead of
  // negative parts.
  seconds = std::max<int64_t>(seconds, 0);
  int64_t days = seconds / 86400;
  int64_t hours = seconds % 86400 / 3600;
  int64_t minutes = seconds % 3600 / 60;
  int64_t rest = seconds % 60;
  if (seconds > 86399) return fmt::format("{}-{:02}:{:02}:{:02}", days, hours, minutes, rest);
  if (seconds % 86400 >= 3600) return fmt::format("{:02}:{:02}:{:02}", hours, minutes, rest);
  return fmt::format("{:02}:{:02}", minutes, rest);
}

// Takes the days off at the dash, then collects the numbers between the colons. "1-02:03:04" gives
// 1 day and {2, 3, 4}, so the start is now - 86400 - 7200 - 180 - 4 = now - 93784.
int64_t start_from_etime(std::string_view etime, int64_t now) {
  int64_t days = 0;
  if (auto dash = etime.find('-'); dash != std::string_view::npos) {
    auto read = tavlo::parse_number<int64_t>(etime.substr(0, dash));
    if (!read) return 0;
    days = *read;
    etime.remove_prefix(dash + 1);
  }
  std::vector<int64_t> numbers;
  for (;;) {
    auto colon = etime.find(':');
    if (auto number = tavlo::parse_number<int64_t>(etime.substr(0, colon)))
      numbers.push_back(*number);
    if (colon == std::string_view::npos) break;
    etime.remove_prefix(colon + 1);
  }
  // Without an hour, "05:09" gives {5, 9}; a leading 0 makes it {0, 5, 9}, so one formula serves
  // both forms.
  if (numbers.size() == 2) numbers.insert(numbers.begin(), 0);
  if (numbers.size() != 3) return 0;
  return now - days * 86400 - numbers[0] * 3600 - numbers[1] * 60 - numbers[2];
}

// Goes from the left, so with nested frameworks the outermost one is named.
// "/System/Library/Frameworks/AppKit.framework/AppKit" gives "AppKit", and a doubled ending as in
// "A.framework.framework" is stripped down to "A".
std::optional<std::string> framework_name(std::string_view path) {
  constexpr std::string_view kEnding = ".framework";
  for (;;) {
    auto slash = path.find('/');
    std::string_view piece = path.substr(0, slash);
    if (piece.size() >= kEnding.size() && piece.ends_with(kEnding)) {
      while (piece.ends_with(kEnding)) piece.remove_suffix(kEnding.size());
      return std::string(piece);
    }
    if (slash == std::string_view::npos) return std::nullopt;
    path.remove_prefix(slash + 1);
  }
}

// The result is for reading, not for splitting again: arguments are not quoted, so {"a b", "c"}
// and {"a", "b", "c"} both give "a b c".
std::string command_line(const std::optional<std::vector<std::string>>& arguments,
                         const std::string& path) {
  std::string joined;
  if (arguments) {
    for (std::size_t i = 0; i < arguments->size(); ++i) {
      if (i > 0) joined += ' ';
      joined += tavlo::utf8_lossy((*arguments)[i]);
    }
  }
  return joined.empty() ? path : joined;
}

std::optional<Json> process_detail(ProcessTable& table, uint32_t pid) {
  // Must come before the casts to int32_t below, where 4294967295 would turn into -1.
  if (!platform::processes::process_id(pid)) return std::nullopt;
  note_process_demand(table);
  refresh_processes(table, kReaderRefreshAge);
  std::optional<PsEntry> measured;
  {
    std::lock_guard lock(table.mutex);
    if (auto it = table.entries.find(int32_t(pid)); it != table.entries.end()) {
      // Copied out so that the lock can be dropped before the slow reads. A process started since
      // the last refresh has no entry and is sampled with a default PsEntry instead.
      measured = PsEntry{it->second.cpu, it->second.mem};
    }
  }
  // What follows reads the system (and may run `ps`) with no lock held: other readers go on.
  auto info = sample_process(int32_t(pid), measured.value_or(PsEntry{}));
  if (!info) return std::nullopt;
  ProcessRow row;
  {
    // process_row may add to user_names, which this lock guards; the table's own lock is not
    // needed, as `info` is a private copy.
    std::lock_guard lock(table.names_mutex);
    row = process_row(*info, table.user_names, table.own_uid);
  }
  // Read once and used for both times: when the start comes from `ps`, now - start gives back
  // exactly the run time `ps` printed.
  int64_t now = int64_t(tavlo::unix_now());
  int64_t start = info->start ? *info->start : start_from_ps(pid, now);
  std::optional<platform::Plist> bundle_info;
  // The bundle is the outermost app on the path, so a nested helper reports the identifier and
  // version of the app that contains it.
  if (row.bundle) bundle_info = platform::Plist::readFile(*row.bundle + "/Contents/Info.plist");
  auto framework = framework_name(info->path);

  Json detail;
  detail["pid"] = info->pid;
  detail["ppid"] = info->ppid;
  detail["user"] = row.user;
  detail["mine"] = row.mine;
  detail["name"] = row.name;
  detail["path"] = info->path;
  detail["command"] = command_line(platform::processes::arguments(int32_t(pid)), info->path);
  detail["started"] = local_time_text(start);
  detail["elapsed"] = format_elapsed(now - start);
  detail["cpu"] = number_or_null(row.cpu);
  detail["mem"] = number_or_null(row.mem);
  detail["parent"] = parent_name(info->ppid);
  detail["bundle"] = row.bundle ? Json(*row.bundle) : Json();
  detail["owner"] = row.owner ? Json(*row.owner) : Json();
  detail["kind"] = process_kind(info->path, row.bundle);
  detail["framework"] = framework ? Json(*framework) : Json();
  detail["privateFramework"] = info->path.find("/PrivateFrameworks/") != std::string::npos;
  detail["bundleId"] = bundle_text(bundle_info, "CFBundleIdentifier");
  detail["version"] = bundle_text(bundle_info, "CFBundleShortVersionString");
  detail["copyright"] = bundle_text(bundle_info, "NSHumanReadableCopyright");
  return detail;
}

std::variant<std::string, Refusal> control_process(ProcessTable& table, uint64_t pid, bool force) {
  // Checked at full 64-bit width, before narrowing: 2^32 + 42 would otherwise become 42 and name
  // an unrelated process.
  auto given = platform::processes::process_id(pid);
  if (!given) return Refusal{404, "no such process"};
  int32_t id = *given;
  // Held from before the checks to the signal, so the id cannot pass to another process between.
  auto process = platform::processes::Process::open(id);
  if (!process) return Refusal{404, "no such process"};
  auto info = sample_process(id, std::nullopt);
  if (!info) return Refusal{404, "no such process"};
  ProcessRow row;
  {
    std::lock_guard lock(table.names_mutex);
    row = process_row(*info, table.user_names, table.own_uid);
  }
  // The superuser's processes and the first process are never the user's own, even for a daemon
  // that runs as the superuser.
  if (info->uid != table.own_uid || info->uid == 0 || id == 1) {
    return Refusal{403, "not your process"};
  }
  // Runs after the owner check, so another user's "loginwindow" is refused as "not your process",
  // not as protected.
  for (auto name : kProtectedNames) {
    if (row.name == name) return Refusal{403, "protected process"};
  }
  // Ended after its records were read: they may describe whoever takes its id next.
  if (!process->alive()) return Refusal{404, "no such process"};
  // The name comes from the process itself, so it is escaped before it goes into the log.
  core::log::info(kTarget, "{} {} (pid {})", force ? "force quit" : "quit",
                  core::log::escape(row.name), id);
  (void)process->signal(force ? SIGKILL : SIGTERM);
  return row.name;
}

}  // namespace tavlod::telemetry
