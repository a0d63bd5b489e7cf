#pragma once

// Runs the real programs for tests: a child process with a chosen environment whose standard
// output and error are captured while it runs, and the bundle's daemon serving in the background.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/loopback.h"

namespace tavlo::testing {

using namespace std::chrono_literals;

#ifdef TAVLO_BUNDLE_BIN
// The daemon inside the bundle the build lays out (TAVLO_BUNDLE_BIN is set for test programs).
inline std::string tavlod_path() {
  return std::string(TAVLO_BUNDLE_BIN) + "/tavlod";
}
#endif

// Environment changes for a child: a value sets the variable, nothing removes it. Everything
// else is inherited from the test.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// A running child process. Killed (SIGKILL) and reaped when destroyed.
// Thread-safe: two reader threads fill the captured output; any thread may read it and wait.
class Process {
 public:
  Process(const std::string& program, const std::vector<std::string>& args, const EnvChanges& env);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;

  // Waits until standard output holds `text`; false when the limit passes or the process ends
  // without it.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds limit = 20s);
  // Waits for the process to end: its exit status, 128 + the signal that ended it, or nothing
  // when it still runs after `limit`. Its output has been read to the end once this returns.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
  void kill();

 private:
  void read_pipe(int fd, std::string& into);

  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  int open_pipes_ = 2;
  std::optional<int> status_;
  std::thread out_reader_;
  std::thread err_reader_;
};

// Runs a program to its end (at most `limit`; it is killed after that) and returns what it did.
struct Finished {
  int status = -1;
  std::string out;
  std::string err;
};
Finished run(const std::string& program, const std::vector<std::string>& args,
             const EnvChanges& env, std::chrono::milliseconds limit = 30s);

// The running processes (this one aside) whose environment points HOME at `home`: a test that
// ran the programs in `home` leaves none of them behind.
std::vector<pid_t> processes_with_home(const std::string& home);

// The TLS certificate pin the daemon logged in `log`; "" when it logged none.
std::string pin_in(const std::string& log);

// The daemon serving in the background with HOME pointed at `home`.
class Daemon {
 public:
#ifdef TAVLO_BUNDLE_BIN
  explicit Daemon(const std::string& home, EnvChanges env = {}, std::vector<std::string> args = {})
      : Daemon(tavlod_path(), home, std::move(env), std::move(args)) {}
#endif
  Daemon(const std::string& program, const std::string& home, EnvChanges env,
         std::vector<std::string> args);
  Process& process() {
    return *process_;
  }
  // Waits for the "listening" log line and for `port` to accept connections.
  bool wait_ready(uint16_t port, std::chrono::milliseconds limit = 20s);

 private:
  std::unique_ptr<Process> process_;
};

}  // namespace tavlo::testing
