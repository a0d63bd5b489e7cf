#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Facts the system keeps about the machine: values by sysctl name, the computer's name and model,
// and the boot time. Readers return nothing or empty values on failure and log nothing.
//
// The files they read sit under the system root, "/" unless TAVLO_SYSTEM_ROOT names another
// folder (tests point it at a fixture).
namespace platform::sysinfo {

// `path`, an absolute path of the system's own folders, under the system root.
std::string system_path(std::string_view path);

// The text of a sysctl by its macOS name. Here "machdep.cpu.brand_string" is the "model name" of
// /proc/cpuinfo; other names have no counterpart and give nothing.
std::optional<std::string> sysctl_string(std::string_view name);
// The 4-byte integer of a sysctl by its macOS name. Here "hw.perflevel1.logicalcpu", the
// efficiency cores, counts the processors /sys/devices/cpu_atom/cpus lists on a processor with
// two kinds of cores, and gives nothing on others (as on a Mac with one kind); other names have
// no counterpart and give nothing.
std::optional<uint32_t> sysctl_u32(std::string_view name);

// The computer's name and model; each empty when it could not be read.
struct MachineInfo {
  std::string computer_name;
  std::string model_name;
};

// Reads both names now: the computer name is PRETTY_HOSTNAME of /etc/machine-info, else the host
// name; the model is /sys/class/dmi/id/product_name.
MachineInfo read_machine_info();
// Reads the names and publishes them as the process-wide machine info, unless a value was
// published already (the first one stays).
void load_machine_info();
// A copy of the process-wide machine info: two empty texts until `load_machine_info` finished.
MachineInfo machine_info();

// The boot time in Unix seconds ("btime" of /proc/stat), or nothing.
std::optional<uint64_t> boot_time();

}  // namespace platform::sysinfo
