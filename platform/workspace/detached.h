#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace platform::workspace {

// Starts `program` with `args` in a session of its own (a terminal's Ctrl-C and the end of our
// session do not reach it), with default signal handling and an empty signal mask, standard
// input from /dev/null, standard output and error appended to `output` (/dev/null when empty)
// and no other descriptor of ours. `environment` ("NAME=value" entries) replaces ours when given.
// The caller owns the child: it must reap it.
tavlo::Result<pid_t> start_session(const std::string& program, const std::vector<std::string>& args,
                                   const std::vector<std::string>* environment = nullptr,
                                   const std::string& output = "");

// The same for a program that outlives the call and is not waited for: it is reaped when it ends.
tavlo::Result<void> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace platform::workspace
