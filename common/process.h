#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tavlo {

struct RunOptions {
  // Whether the child writes to our own standard output and error; otherwise both go to
  // /dev/null. Standard input is always /dev/null.
  bool inherit_output = false;
  // A child still running after this long is killed and the run fails.
  std::optional<std::chrono::milliseconds> limit;
};

// Runs `program` (a path) with `args` and waits for it to end. Gives its exit status, or 128 plus
// the signal that ended it; fails when it cannot be started or outlives the limit. Blocking: the
// daemon calls it from its blocking pool.
Result<int> run_program(const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options = {});

}  // namespace tavlo
