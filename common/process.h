#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// The one way both programs start another program.
//
// Every child starts the same way: standard input on /dev/null, no descriptor of ours beyond
// 0, 1 and 2 (a listening socket held by a child would keep a restarted program from binding
// its port), default handling of every signal and an empty signal mask whatever this process
// ignores or blocks, and a process group of its own, so that a time-out also stops whatever the
// child started.
namespace tavlo {

// What is kept of each captured stream when a caller says nothing. The rest is read and dropped,
// so a talkative child never stalls on a full pipe.
constexpr std::size_t kDefaultOutputCap = 1024 * 1024;

struct RunOptions {
  // Whether the child writes to our own standard output and error; otherwise what is not
  // captured goes to /dev/null.
  bool inherit_output = false;
  // A child still running after this long is killed with its process group and the run fails.
  std::optional<std::chrono::milliseconds> limit;
  // At the limit the process group first gets SIGTERM and this long to end before SIGKILL; zero
  // kills it at once. Either way the child is reaped before the run returns.
  std::chrono::milliseconds stop_grace{0};
  // "NAME=value" entries set in the child's environment over our own.
  std::vector<std::string> environment_overrides{};
  // The child's working folder; our own when none. One it cannot enter fails the start.
  std::optional<std::string> working_folder{};
  // Whether standard output, and standard error, are read into the run's result.
  bool capture_output = false;
  bool capture_errors = false;
  // The most kept of each captured stream.
  std::size_t output_cap = kDefaultOutputCap;
  // The child's environment ("NAME=value" entries); our own when null.
  const std::vector<std::string>* environment = nullptr;
};

struct ProgramRun {
  // The exit status, or 128 plus the signal that ended the child.
  int status = 0;
  // The signal that ended the child, if one did.
  std::optional<int> signal;
  std::string output;
  std::string errors;
};

// Runs `program` (a path) with `args` and waits for it to end. What the child wrote is read until
// it ends; output that something it left behind writes later is not waited for. Fails when the
// program cannot be started (with the errno of the failure) or outlives the limit (ETIMEDOUT).
// Blocking: callers run it on a blocking pool.
Result<ProgramRun> run_program_capturing(const std::string& program,
                                         const std::vector<std::string>& args,
                                         const RunOptions& options = {});

// The same, for a caller that only wants the exit status.
Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options = {});

// Starts `program` to outlive the call (and us): in a session of its own, output on /dev/null,
// never waited on by the caller. It is reaped when it ends, so no zombie remains.
Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

// Starts `program` in a session of its own as `start_detached` does, but for a caller that keeps
// it: standard output and error on `output` (a descriptor of ours, /dev/null when -1) and
// `environment` ("NAME=value" entries; our own when null). The caller waits for it and reaps it.
Result<pid_t> start_session(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>* environment = nullptr, int output = -1);

// For a child made by a fork of its own (a terminal's shell on its pseudo-terminal), between the
// fork and the exec: default handling of every signal, an empty mask, and every descriptor beyond
// 0, 1 and 2 closed at the exec. Async-signal-safe.
void prepare_exec_in_child();

// This program's own file, as the system links it (as bytes; may not be UTF-8): what a login
// item, a relaunch or a hook starts again, and where a program finds the bundle it sits in.
Result<std::string> own_executable();

}  // namespace tavlo
