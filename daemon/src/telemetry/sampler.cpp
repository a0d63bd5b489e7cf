#include "daemon/src/telemetry/sampler.h"

#include <chrono>
#include <thread>

#include "daemon/src/core/log.h"

namespace tavlod::telemetry {

void run_sampler([[maybe_unused]] std::shared_ptr<SamplerRecord> record) {
  core::log::info("tavlod::telemetry", "sampling of system figures is not available yet");
  // The thread keeps its share of the record for the life of the process, as a sampler would.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace tavlod::telemetry
