#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

// The table of the machine's running processes, refreshed by the thread "processes" while
// someone is looking. Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

// Shared by reference between the thread "processes" and the request handlers.
struct ProcessTable {
  // Unix seconds of the last request for the table: the thread refreshes it for 30 seconds after.
  // Read and written without a lock.
  std::atomic<uint64_t> asked{0};
};

// The body of the thread "processes"; never returns. No process sampling exists on this platform
// yet: it says so once at INFO and then sleeps, so the table stays empty.
[[noreturn]] void run_process_table(std::shared_ptr<ProcessTable> table);

}  // namespace tavlod::telemetry
