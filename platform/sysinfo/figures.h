#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The machine's changing figures as Linux keeps them: processor time, network byte counters,
// memory, mounted volumes, GPU load and the thermal state. Files are read under the system root
// (see `system_path`); every reader gives nothing or empty values on failure.
namespace platform::sysinfo {

// Clock ticks a processor spent since boot: busy (all but idle and I/O wait) and in all.
struct ProcessorTicks {
  uint64_t busy = 0;
  uint64_t total = 0;
};
// The ticks of all processors together and of each logical processor in the system's numbering
// (/proc/stat).
struct ProcessorTimes {
  ProcessorTicks all;
  std::vector<ProcessorTicks> each;
};
std::optional<ProcessorTimes> processor_times();

// The bytes an interface received and sent since it came up (/proc/net/dev).
struct InterfaceBytes {
  std::string name;
  uint64_t received = 0;
  uint64_t sent = 0;
};
std::vector<InterfaceBytes> interface_bytes();

// The fields of /proc/meminfo in bytes, by name ("MemTotal", "MemAvailable", ...).
std::map<std::string, uint64_t> meminfo();

// The share of the last 10 seconds, in percent, in which some or all tasks waited for memory
// (/proc/pressure/memory).
struct MemoryStall {
  double some = 0;
  double full = 0;
};
std::optional<MemoryStall> memory_stall();

// One mounted file system (/proc/self/mountinfo), in the order they were mounted.
struct Mount {
  std::string device;  // what was mounted: a device's path, a server's share, ...
  std::string path;
  std::string type;
  std::string number = "";  // the device's "major:minor", as /sys/dev/block names it
};
std::vector<Mount> mounts();

// Whether `path` lies where Linux mounts disks other than the start-up one, the counterpart of
// the Mac's /Volumes: /media and /run/media, where the desktop mounts a disk as it is plugged in,
// and /mnt.
bool in_volume_folder(std::string_view path);
// The user's volumes: the start-up volume ("/") and the mounts in a volume folder, in the order
// they were mounted.
std::vector<Mount> user_volumes();
// Whether a volume is on a removable disk: mounted where the desktop mounts plugged-in disks, or
// on a disk (or a partition of one) that /sys/dev/block flags removable.
bool is_removable(const Mount& volume);

// A volume's size and the space an unprivileged user may still fill, in bytes (statvfs of the
// path as it stands: the system root does not move it).
struct VolumeSpace {
  double total = 0;
  double available = 0;
};
std::optional<VolumeSpace> volume_space(const std::string& path);

// The busy share of the first graphics card that reports one (gpu_busy_percent under
// /sys/class/drm), in percent.
std::optional<double> gpu_busy_percent();

// How hot the machine runs, by the hottest trip point a thermal zone has reached: 0 none, 1 an
// active one (fans speed up), 2 a passive one (the processors are slowed), 3 a hot or critical one
// (the machine is about to stop). The levels of the Mac's thermal states.
int thermal_level();

// A battery the system reports (/sys/class/power_supply, type "Battery", with a capacity): the
// machine's own, or a wireless device's, whose supply the input layer names
// "hid-<Bluetooth address>-battery".
struct PowerSupplyBattery {
  std::string name;       // the supply's folder name
  int64_t percent = 0;    // "capacity"
  bool charging = false;  // "status" is "Charging"
  std::string model;      // "model_name", or "" without one
  // The Bluetooth address of a wireless device's battery in lower case with "-" between the
  // bytes (as the Mac's registry writes it); "" for any other battery.
  std::string address;
};
// The batteries in the order of their folder names.
std::vector<PowerSupplyBattery> power_supply_batteries();

}  // namespace platform::sysinfo
