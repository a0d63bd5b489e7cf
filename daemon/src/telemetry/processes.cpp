#include "daemon/src/telemetry/processes.h"

#include <chrono>
#include <thread>

#include "daemon/src/core/log.h"

namespace tavlod::telemetry {

void run_process_table([[maybe_unused]] std::shared_ptr<ProcessTable> table) {
  core::log::info("tavlod::telemetry", "the process table is not available yet");
  // The thread keeps its share of the table for the life of the process.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavlod::telemetry
