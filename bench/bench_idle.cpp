// What the daemon costs while nobody looks: the real daemon from the bundle beside a stand-in for
// the app and a private avahi-daemon to advertise with (as a Mac always has), no phone. After a
// warm-up, each window reads every thread's processor time (user and system time in clock ticks,
// and the scheduler's own count in nanoseconds where the kernel keeps it) and voluntary context
// switches (its wake-ups) at its start and end, and the resident memory at its end; it prints each
// thread's share of one core and wake-ups per second, and the whole process's.
//
//   bench_idle [window seconds] [windows] [warm-up seconds] [daemon]   (default 60 3 20, and the
//                                                                     bundle's daemon)
//
// A window of at least a minute holds one of the sampler's once-a-minute samples; another daemon
// program (an earlier build) gives a before and after on one machine. Runs itself in
// a network namespace of its own, so the daemon's fixed ports never meet a running daemon or app.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/in_netns.h"
#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/services/avahi.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;

// The goal for an idle daemon.
constexpr double kGoalPercent = 0.02;
constexpr double kGoalMiB = 14;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_idle: %s\n", what.c_str());
  std::exit(1);
}

std::string read_all(const std::string& path) {
  std::ifstream file(path);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The number after `key` in a /proc status file ("voluntary_ctxt_switches:\t12").
uint64_t status_field(const std::string& status, const std::string& key) {
  auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 10);
}

struct ThreadTimes {
  std::string name;
  double seconds = 0;    // user and system time, whole clock ticks
  double run = 0;        // time on a processor by the scheduler's count; 0 where not kept
  uint64_t wakeups = 0;  // voluntary context switches: the times it slept and was woken
};

// Every thread of `pid` now, by thread id.
std::map<int, ThreadTimes> threads_of(pid_t pid) {
  std::map<int, ThreadTimes> threads;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return threads;
  const double ticks = double(::sysconf(_SC_CLK_TCK));
  while (dirent* entry = ::readdir(dir)) {
    int tid = std::atoi(entry->d_name);
    if (tid <= 0) continue;
    std::string folder = tasks + "/" + entry->d_name;
    std::string stat = read_all(folder + "/stat");
    auto open = stat.find('(');
    auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    ThreadTimes times;
    times.name = stat.substr(open + 1, close - open - 1);
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) fields >> field;
    double user = 0, system = 0;
    fields >> user >> system;
    times.seconds = (user + system) / ticks;
    times.run = double(std::strtoull(read_all(folder + "/schedstat").c_str(), nullptr, 10)) / 1e9;
    times.wakeups = status_field(read_all(folder + "/status"), "voluntary_ctxt_switches");
    threads[tid] = std::move(times);
  }
  ::closedir(dir);
  return threads;
}

double resident_mib(pid_t pid) {
  auto status = read_all("/proc/" + std::to_string(pid) + "/status");
  return double(status_field(status, "VmRSS")) / 1024;
}

struct Row {
  std::string name;
  int count = 0;
  double seconds = 0;
  double run = 0;
  uint64_t wakeups = 0;

  void add(const ThreadTimes& used) {
    count += 1;
    seconds += used.seconds;
    run += used.run;
    wakeups += used.wakeups;
  }
};

// One window: the threads' use between `before` and `after`, threads of one name together
// (the blocking pool's threads share theirs). A thread that ended inside the window is missing
// from `after` and counts nothing.
void print_window(int number, double window, const std::map<int, ThreadTimes>& before,
                  const std::map<int, ThreadTimes>& after, double mib) {
  std::map<std::string, Row> rows;
  Row total{"all threads"};
  for (const auto& [tid, now] : after) {
    ThreadTimes used = now;
    if (auto earlier = before.find(tid); earlier != before.end()) {
      used.seconds -= earlier->second.seconds;
      used.run -= earlier->second.run;
      used.wakeups -= earlier->second.wakeups;
    }
    Row& row = rows[now.name];
    row.name = now.name;
    row.add(used);
    total.add(used);
  }
  std::vector<Row> sorted;
  for (auto& [name, row] : rows) sorted.push_back(row);
  std::sort(sorted.begin(), sorted.end(), [](const Row& a, const Row& b) {
    return a.run != b.run ? a.run > b.run : a.seconds > b.seconds;
  });
  std::printf("window %d: %.0f s\n", number, window);
  std::printf("  %-18s %7s %9s %10s %9s %10s %10s\n", "thread", "threads", "cpu s", "% of core",
              "run s", "% of core", "wakeups/s");
  auto print_row = [window](const Row& row) {
    std::printf("  %-18s %7d %9.3f %10.4f %9.4f %10.4f %10.2f\n", row.name.c_str(), row.count,
                row.seconds, 100 * row.seconds / window, row.run, 100 * row.run / window,
                double(row.wakeups) / window);
  };
  for (const Row& row : sorted) {
    if (row.seconds > 0 || row.run > 0 || row.wakeups > 0) print_row(row);
  }
  print_row(total);
  // Clock ticks charge a whole tick to whichever thread runs at a tick; the scheduler's count,
  // where the kernel keeps it, is exact.
  double used = total.run > 0 ? total.run : total.seconds;
  std::printf("  idle: %.4f%% of a core (goal %.2f%%), %.1f MiB resident (goal %.0f MiB)\n",
              100 * used / window, kGoalPercent, mib, kGoalMiB);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  tavlo::bench::runInOwnNetworkNamespace(argc, argv);
  int window_seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  int windows = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  int warm_up_seconds = argc > 3 ? std::max(0, std::atoi(argv[3])) : 20;
  std::string program = argc > 4 ? argv[4] : tavlo::testing::tavlod_path();

  tavlo::testing::TempDir home;
  std::string code = tavlo::e2e::access_code_of(home.path());
  if (code.empty()) fail("the daemon gave no access code");
  // The app is running, as it is whenever the daemon is: it answers whatever the daemon asks.
  tavlo::testing::FakeApp app(code);
  // Without a DNS-SD service the daemon would retry its advertisement every half minute.
  tavlo::test_services::PrivateAvahi avahi;
  if (auto started = avahi.start_bus(); !started) {
    fail("no private D-Bus: " + started.error().message);
  } else if (started = avahi.start_avahi(); !started) {
    fail("no private avahi-daemon: " + started.error().message);
  }

  tavlo::testing::Daemon daemon(program, home.path(), {}, {});
  if (!daemon.wait_ready(tavlo::loopback::kDefaultPhonePort)) {
    fail("the daemon did not start: " + daemon.process().err());
  }
  const pid_t pid = daemon.process().pid();
  std::printf("daemon %d, warming up %d s, then %d windows of %d s\n", int(pid), warm_up_seconds,
              windows, window_seconds);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(warm_up_seconds));

  for (int i = 1; i <= windows; ++i) {
    auto before = threads_of(pid);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_seconds));
    auto after = threads_of(pid);
    double window = std::chrono::duration<double>(Clock::now() - start).count();
    if (after.empty()) fail("the daemon ended: " + daemon.process().err());
    print_window(i, window, before, after, resident_mib(pid));
  }
  return 0;
}
