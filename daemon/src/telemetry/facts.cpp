/*
 * Turns raw figures from platform::sysinfo into the values that are reported: memory use and
 * pressure, disks, GPU load and thermal state. Missing inputs become zeros, empty results or the
 * calmest state, so callers have no errors to handle. Apart from starting the loader thread, the
 * functions keep no state here and read afresh on every call. The disk list takes its mounts and
 * its measuring function as arguments, which lets it run on made-up volumes.
 */
#include "daemon/src/telemetry/facts.h"

#include <algorithm>
#include <cmath>
#include <set>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "daemon/src/core/runtime.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// Memory pressure from the stall figures: the share of the last 10 seconds, in percent, in which
// some task (warning) or every task (critical) waited for memory.
constexpr double kWarningStall = 10;
constexpr double kCriticalStall = 10;

// JSON has no form for infinity or NaN, so such values become null.
Json number_or_null(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

uint64_t field(const std::map<std::string, uint64_t>& fields, const std::string& name) {
  auto found = fields.find(name);
  return found == fields.end() ? 0 : found->second;
}

// The operands are unsigned, so 5 - 8 would wrap to a huge number; this gives 0 instead.
double difference(uint64_t a, uint64_t b) {
  return a > b ? double(a - b) : 0;
}

}  // namespace

Json MemoryStats::serialize() const {
  Json out;
  out["total"] = number_or_null(total);
  out["used"] = number_or_null(used);
  out["compressed"] = number_or_null(compressed);
  out["wired"] = number_or_null(wired);
  out["swapUsed"] = number_or_null(swap_used);
  out["pressure"] = pressure;
  return out;
}

Json DiskInfo::serialize() const {
  Json out;
  out["name"] = name;
  out["total"] = number_or_null(total);
  out["free"] = number_or_null(free);
  return out;
}

MemoryStats memory_stats() {
  auto fields = platform::sysinfo::meminfo();
  MemoryStats stats;
  uint64_t total = field(fields, "MemTotal");
  stats.total = double(total);
  // Presence is tested instead of a non-zero value, so a true MemAvailable of 0 still means that
  // all memory is in use.
  if (fields.contains("MemAvailable")) {
    stats.used = difference(total, field(fields, "MemAvailable"));
  } else {
    stats.used = difference(
        total, field(fields, "MemFree") + field(fields, "Buffers") + field(fields, "Cached"));
  }
  stats.compressed = double(field(fields, "Zswap"));
  stats.wired = double(field(fields, "Unevictable") + field(fields, "SUnreclaim") +
                       field(fields, "KernelStack") + field(fields, "PageTables"));
  stats.swap_used = difference(field(fields, "SwapTotal"), field(fields, "SwapFree"));
  if (auto stall = platform::sysinfo::memory_stall()) {
    // The full figure is tested first because time in which every task waits also counts as time
    // in which some task waits. In the other order "critical" would be reported as "warning".
    if (stall->full >= kCriticalStall) {
      stats.pressure = "critical";
    } else if (stall->some >= kWarningStall) {
      stats.pressure = "warning";
    }
  }
  return stats;
}

std::vector<DiskInfo> list_disks(const std::vector<platform::sysinfo::Mount>& mounts,
                                 const VolumeSpaceReader& space) {
  std::vector<DiskInfo> disks;
  auto startup = space("/");
  // The start-up volume's size is needed below to recognise its other mounts, so nothing is listed
  // without it.
  if (!startup) return disks;
  disks.push_back({"Macintosh HD", startup->total, startup->available});
  std::set<std::string> listed;
  for (const auto& mount : mounts) {
    // A local disk is a block device; network shares name a server instead.
    if (!platform::sysinfo::in_volume_folder(mount.path) || !mount.device.starts_with("/dev/") ||
        listed.contains(mount.path)) {
      continue;
    }
    auto volume = space(mount.path);
    // The same size as the start-up volume: the start-up volume seen through another folder.
    if (!volume || volume->total == startup->total) continue;
    listed.insert(mount.path);
    // "/media/anna/USB STICK" gives "USB STICK". Folder names may hold arbitrary bytes, and
    // serializing invalid UTF-8 would throw, hence the lossy conversion.
    std::string name = mount.path.substr(mount.path.find_last_of('/') + 1);
    disks.push_back({tavlo::utf8_lossy(name), volume->total, volume->available});
  }
  return disks;
}

std::vector<DiskInfo> list_disks() {
  return list_disks(platform::sysinfo::user_volumes(), platform::sysinfo::volume_space);
}

std::optional<double> gpu_utilization() {
  auto busy = platform::sysinfo::gpu_busy_percent();
  if (!busy) return std::nullopt;
  return *busy / 100;
}

std::string thermal_state() {
  switch (platform::sysinfo::thermal_level()) {
    case 1:
      return "fair";
    case 2:
      return "serious";
    case 3:
      return "critical";
    default:
      return "nominal";
  }
}

void load_machine_info_in_background() {
  core::start_named_thread(nullptr, "failed to spawn thread", platform::sysinfo::load_machine_info);
}

}  // namespace tavlod::telemetry
