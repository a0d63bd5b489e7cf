#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/sysinfo/figures.h"

// Facts about the machine: memory and volume figures, GPU load, the thermal state, and the thread
// that reads the computer's name and model once at start (platform::sysinfo reads them). Readers
// give zeros, empty lists or nothing on failure and log nothing.
namespace tavlod::telemetry {

// Memory figures in bytes, and the pressure ("normal", "warning", "critical").
struct MemoryStats {
  std::string pressure = "normal";
  double total = 0;
  double used = 0;        // what programs and the kernel hold: all but what could be handed out
  double compressed = 0;  // held by the compressed swap cache
  double wired = 0;       // what can never be paged out
  double swap_used = 0;

  // {"total", "used", "compressed", "wired", "swapUsed", "pressure"}.
  nlohmann::ordered_json serialize() const;
};

// One volume: its name and its size and free space in bytes.
struct DiskInfo {
  std::string name;
  double total = 0;
  double free = 0;

  // {"name", "total", "free"}.
  nlohmann::ordered_json serialize() const;
};

MemoryStats memory_stats();

// The volumes: first the start-up volume as "Macintosh HD", then each other local disk mounted
// where Linux mounts them (/media, /mnt, /run/media), by its folder name, in the order they were
// mounted. Empty when the start-up volume cannot be measured.
std::vector<DiskInfo> list_disks();
// The same over given mounts and a given measure of a mount's space.
using VolumeSpaceReader =
    std::function<std::optional<platform::sysinfo::VolumeSpace>(const std::string& path)>;
std::vector<DiskInfo> list_disks(const std::vector<platform::sysinfo::Mount>& mounts,
                                 const VolumeSpaceReader& space);

// GPU load 0..1, or nothing when no graphics card reports one.
std::optional<double> gpu_utilization();
// "nominal", "fair", "serious" or "critical".
std::string thermal_state();

// Loads the machine info (platform::sysinfo::load_machine_info) on a new, detached, unnamed
// thread, so that start-up does not wait for it. When the thread cannot be created the process
// ends abnormally ("failed to spawn thread").
void load_machine_info_in_background();

}  // namespace tavlod::telemetry
