#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The hardware-monitoring chips of /sys/class/hwmon: temperatures, fans and power meters, read
// under the system root (see `system_path`).
namespace platform::sysinfo {

// One input of a chip.
struct HwmonInput {
  std::string chip;    // the chip's name ("coretemp", "nvme", "thinkpad")
  std::string label;   // the input's label ("Core 0", "Composite"), or "" when it has none
  std::string folder;  // the chip's folder
  std::string stem;    // the input's attribute prefix ("temp1"): its value is `stem`_input
  // The path of the input's attribute `suffix` ("input", "min", "max").
  std::string attribute(std::string_view suffix) const;
};

// The inputs of one kind ("temp", "fan", "power") of every chip that have the attribute `value`
// ("input"; a power meter has "average"): chips in the order of their number, each chip's inputs
// in the order of theirs. Empty when there are none.
std::vector<HwmonInput> hwmon_inputs(std::string_view kind, std::string_view value = "input");

// A sysfs attribute: its text without surrounding white space, or nothing when unreadable.
std::optional<std::string> read_attribute(const std::string& path);
// A sysfs attribute that holds a whole number, or nothing.
std::optional<int64_t> read_integer_attribute(const std::string& path);

// The entries of `folder` whose name is `prefix` followed by a number, ordered by that number:
// ("hwmon", "/sys/class/hwmon") gives hwmon0, hwmon1, ..., hwmon10.
std::vector<std::string> numbered_entries(const std::string& folder, std::string_view prefix,
                                          std::string_view suffix = "");

}  // namespace platform::sysinfo
