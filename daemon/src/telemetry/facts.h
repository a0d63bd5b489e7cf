#pragma once

#include <string>

// Facts about the machine: memory and volume figures, and the thread that reads the computer's
// name and model once at start (platform::sysinfo reads them).
namespace tavlod::telemetry {

// Memory figures in bytes, and the pressure ("normal", "warning", "critical").
struct MemoryStats {
  std::string pressure = "normal";
  double total = 0;
  double used = 0;
  double compressed = 0;
  double wired = 0;
  double swap_used = 0;
};

// One volume: its name and its size and free space in bytes.
struct DiskInfo {
  std::string name;
  double total = 0;
  double free = 0;
};

// Runs platform::sysinfo::load_machine_info on a new, detached, unnamed thread. When the thread
// cannot be created the process ends abnormally ("failed to spawn thread").
void spawn_detached();

}  // namespace tavlod::telemetry
