/*
 * Keeps a snapshot of the machine's processes by joining the figures of one `ps` run with the
 * system's records for each pid. A demand stamp is a lone atomic that the loop compares with the
 * clock on each tick; a recent one leads to a refresh, an old one to the long rest. Readers and
 * the loop share the same refresh, which samples with no lock held and takes the table's mutex
 * only to check the age and to swap in the finished map.
 */
#include "daemon/src/telemetry/processes.h"

#include <unistd.h>

#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/process.h"
#include "platform/processes/processes.h"
#include "platform/tools/tools.h"

namespace tavlod::telemetry {
namespace {

using Clock = std::chrono::steady_clock;

// With refreshes due after 1.8 s, a 500 ms tick finds the table old enough on about the fourth
// tick, hence roughly every 2 s.
constexpr std::chrono::milliseconds kTick{500};
// Nobody looks: a demand stamp ends the rest; the bound only keeps the wait finite.
constexpr std::chrono::hours kRest{1};
// `ps` over every process takes a fraction of a second; one that hangs must not stop the table.
constexpr std::chrono::seconds kPsLimit{10};

std::optional<int32_t> read_pid(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return tavlo::parse_number<int32_t>(text);
}

// A missing `ps` or a failed run gives an empty map, so the refresh still lists the processes,
// with 0 for both figures.
std::map<int32_t, PsEntry> run_ps() {
  auto ps = platform::tools::resolve("/bin/ps");
  if (!ps) return {};
  tavlo::RunOptions options;
  options.capture_output = true;
  options.limit = kPsLimit;
  auto run = tavlo::run_program_capturing(*ps, {"-Aeo", "pid=,pcpu=,rss="}, options);
  if (!run) return {};
  return parse_ps_output(tavlo::utf8_lossy(run->output));
}

}  // namespace

ProcessTable::ProcessTable() : ProcessTable(uint32_t(::getuid())) {}
ProcessTable::ProcessTable(uint32_t own_uid) : own_uid(own_uid) {}

void note_process_demand(ProcessTable& table) {
  uint64_t now = tavlo::unix_now();
  // The exchange hands the old stamp to a single caller, so when several readers arrive after a
  // rest just one of them sees it and wakes the thread. The initial 0 makes the first stamp count
  // as such a case.
  uint64_t before = table.asked.exchange(now, std::memory_order_relaxed);
  // Only then may the thread be resting; while someone looks it wakes every 500 ms anyway.
  if (int64_t(now) - int64_t(before) > kDemandWindow) table.wakeup.wake();
}

std::map<int32_t, PsEntry> parse_ps_output(std::string_view output) {
  std::map<int32_t, PsEntry> entries;
  while (!output.empty()) {
    auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output.remove_prefix(end == std::string_view::npos ? output.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    auto fields = tavlo::split_fields(line, " \t\v\f");
    if (fields.size() < 3) continue;
    auto pid = read_pid(fields[0]);
    auto percent = tavlo::parse_number<double>(fields[1]);
    auto kib = tavlo::parse_number<double>(fields[2]);
    if (!pid || !percent || !kib) continue;
    entries[*pid] = PsEntry{*percent / 100.0, *kib * 1024.0};
  }
  return entries;
}

std::optional<ProcessInfo> sample_process(int32_t pid, std::optional<PsEntry> ps) {
  auto brief = platform::processes::short_info(pid);
  if (!brief) return std::nullopt;
  ProcessInfo info;
  info.pid = uint32_t(pid);
  info.ppid = brief->ppid;
  info.uid = brief->uid;
  info.start = platform::processes::start_time(pid);
  auto path = platform::processes::executable_path(pid);
  // An empty path counts as unreadable too, so the command name stands in.
  info.command_only = !path || path->empty();
  info.path = tavlo::utf8_lossy(info.command_only ? brief->command : *path);
  if (auto threads = platform::processes::thread_count(pid)) info.threads = std::max(*threads, 0);
  if (ps) {
    info.cpu = ps->cpu;
    info.mem = ps->mem;
  }
  return info;
}

void refresh_processes(ProcessTable& table, Clock::duration min_age) {
  auto& clock = tavlo::Clock::get();
  {
    std::lock_guard lock(table.mutex);
    if (table.refreshed && clock.monotonic_now() - *table.refreshed < min_age) return;
  }
  // `ps` runs before the pids are listed: a process started in between shows 0 for both figures
  // until the next refresh, and one that has since ended drops out.
  auto ps = run_ps();
  std::map<int32_t, ProcessInfo> entries;
  for (int32_t pid : platform::processes::list_pids()) {
    auto listed = ps.find(pid);
    auto info = sample_process(
        pid, listed == ps.end() ? std::nullopt : std::optional<PsEntry>(listed->second));
    if (info) entries.emplace(pid, std::move(*info));
  }
  std::lock_guard lock(table.mutex);
  table.entries = std::move(entries);
  table.refreshed = clock.monotonic_now();
}

void run_process_loop(ProcessTable& table, const ProcessSleep& sleep) {
  while (sleep(kTick)) {
    int64_t since =
        int64_t(tavlo::unix_now()) - int64_t(table.asked.load(std::memory_order_relaxed));
    if (since <= kDemandWindow) {
      refresh_processes(table, kThreadRefreshAge);
    } else if (!sleep(kRest)) {
      return;
    }
  }
}

void run_process_table(std::shared_ptr<ProcessTable> table) {
  // The thread keeps its share of the table for the life of the process.
  run_process_loop(*table, [&table](Clock::duration duration) {
    // The result of the wait is ignored, so nothing but the end of the process stops this loop.
    table->wakeup.wait(duration);
    return true;
  });
}

}  // namespace tavlod::telemetry
