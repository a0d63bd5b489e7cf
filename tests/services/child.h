#pragma once

// The programs a private service runs: started with their output where the service keeps it,
// waited on until they serve, and ended without leaving anything behind.

#include <sys/types.h>
#include <unistd.h>  // environ

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavlo::test_services {

// Starts `argv` (its program looked up in PATH) with standard input from /dev/null and standard
// output and error on `out_fd` and `err_fd` (inherited when -1), in the environment `env`. With
// `own_group` the child leads a process group of its own.
Result<pid_t> spawn(const std::vector<std::string>& argv, int out_fd, int err_fd,
                    char* const* env = environ, bool own_group = false);

// Ends `pid` (SIGTERM, then SIGKILL when it lingers) and reaps it. Gives how it ended: its exit
// status, or 128 plus the signal that ended it; a child that had already ended keeps its own.
int stop(pid_t& pid);

// How a started child came to serve.
enum class Readiness { serving, ended, timed_out };
// Waits until `serving` holds, looking every 50 ms. A child that ends first is reaped and `pid`
// set to -1.
Readiness wait_serving(pid_t& pid, const std::function<bool()>& serving,
                       std::chrono::milliseconds limit);

}  // namespace tavlo::test_services
