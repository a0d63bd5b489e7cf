#include "daemon/src/telemetry/facts.h"

#include "daemon/src/core/runtime.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::telemetry {

void spawn_detached() {
  core::start_named_thread(nullptr, "failed to spawn thread", platform::sysinfo::load_machine_info);
}

}  // namespace tavlod::telemetry
