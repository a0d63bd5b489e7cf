#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/telemetry/wakeup.h"

// The table of the machine's running processes, refreshed by the thread "processes" while
// someone is looking: every reader stamps a demand time, the thread refreshes about every 2
// seconds for 30 seconds after the last stamp and rests otherwise, and a reader that finds the
// table 5 seconds old or older refreshes it itself first. Resting, the thread sleeps until the
// first stamp after the rest wakes it. Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

// One sampled process.
struct ProcessInfo {
  uint32_t pid = 0;
  uint32_t ppid = 0;
  uint32_t uid = 0;
  // The executable's full path (invalid UTF-8 replaced), or the short command name when the path
  // cannot be read.
  std::string path;
  // `path` is the command name (a kernel thread's, for one): a name of its own, which may hold
  // "/" ("kworker/u32:4-events") without being a path.
  bool command_only = false;
  std::optional<int64_t> start;    // Unix seconds
  std::optional<int32_t> threads;  // never negative
  double cpu = 0;                  // a fraction of one core, as `ps` measured it; 0 unlisted
  double mem = 0;                  // resident bytes, as `ps` measured them; 0 unlisted
};

// What `ps` says of one process.
struct PsEntry {
  double cpu = 0;  // a fraction of one core
  double mem = 0;  // resident bytes
};

// Shared by reference between the thread "processes" and the request handlers.
// Lock order: `mutex` (the table) first, `names_mutex` second. Neither is held while `ps` runs or
// processes are sampled.
struct ProcessTable {
  ProcessTable();
  // A table that takes `own_uid` for the user the daemon runs as (tests use another).
  explicit ProcessTable(uint32_t own_uid);

  // The user id whose processes are "mine" and may be quit.
  const uint32_t own_uid;

  std::mutex mutex;
  std::map<int32_t, ProcessInfo> entries;  // guarded by `mutex`
  // When the last refresh finished (monotonic); none before the first. Guarded by `mutex`.
  std::optional<std::chrono::steady_clock::time_point> refreshed;

  std::mutex names_mutex;
  std::map<uint32_t, std::string> user_names;  // guarded by `names_mutex`; never emptied

  // Unix seconds of the last demand; read and written without a lock.
  std::atomic<uint64_t> asked{0};
  // Ends the thread's rest when someone looks again.
  Wakeup wakeup;
};

// How old the table may be before a reader refreshes it itself, and before the thread does.
inline constexpr std::chrono::seconds kReaderRefreshAge{5};
inline constexpr std::chrono::milliseconds kThreadRefreshAge{1800};
// The thread refreshes while the last demand is at most this many seconds old.
inline constexpr int64_t kDemandWindow = 29;

// Stamps the table's demand with the current Unix time (tavlo::Clock), and wakes the thread when
// it rests.
void note_process_demand(ProcessTable& table);

// Refreshes the table unless the last refresh finished less than `min_age` ago: one `ps` run for
// processor use and resident memory, and the system's own records of every process.
void refresh_processes(ProcessTable& table, std::chrono::steady_clock::duration min_age);

// The process `pid` now, with `ps` entry's figures (0 and 0 without one); nothing when it cannot
// be seen.
std::optional<ProcessInfo> sample_process(int32_t pid, std::optional<PsEntry> ps);

// The `ps -Aeo pid=,pcpu=,rss=` output by pid: the percentage over 100 and the KiB times 1024.
// Lines that do not read as three numbers are skipped; a later line for a pid wins.
std::map<int32_t, PsEntry> parse_ps_output(std::string_view output);

// Waits up to `duration`, or less when a demand stamp wakes the loop; false when the loop is to
// stop instead.
using ProcessSleep = std::function<bool(std::chrono::steady_clock::duration duration)>;

// The thread's loop: every 500 ms, refreshes (at most once per 1.8 s) while the demand is recent;
// otherwise rests until a stamp wakes it, and goes on with the next 500 ms. Runs until `sleep`
// says stop.
void run_process_loop(ProcessTable& table, const ProcessSleep& sleep);

// The body of the thread "processes": the loop with a sleep that never says stop, so it never
// returns.
void run_process_table(std::shared_ptr<ProcessTable> table);

}  // namespace tavlod::telemetry
