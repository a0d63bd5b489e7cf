// The key table of this machine: fans, temperatures and the system's power, as hwmon and the
// power-supply class show them.

#include <bit>
#include <cmath>

#include <fmt/format.h>

#include "platform/smc/smc.h"
#include "platform/sysinfo/hwmon.h"
#include "platform/sysinfo/sysinfo.h"

namespace platform::smc {
namespace {

using sysinfo::read_attribute;
using sysinfo::read_integer_attribute;

// Keys have four characters: fans are numbered "F0Ac" to "F9Ac", temperatures "T000" to "T999".
constexpr std::size_t kMaxFanKeys = 10;
constexpr std::size_t kMaxTemperatureKeys = 1000;

// A float in the controller's native (little-endian) order.
std::vector<uint8_t> float_bytes(double value) {
  auto raw = std::bit_cast<uint32_t>(float(value));
  return {uint8_t(raw), uint8_t(raw >> 8), uint8_t(raw >> 16), uint8_t(raw >> 24)};
}

// A "flt " key whose value is the whole number in `path` divided by `divisor`.
SimulatedKey scaled_key(std::string name, std::string path, double divisor) {
  return {std::move(name), "flt ", 4,
          [path = std::move(path), divisor]() -> std::optional<std::vector<uint8_t>> {
            auto value = read_integer_attribute(path);
            if (!value) return std::nullopt;
            return float_bytes(double(*value) / divisor);
          }};
}

// The power a discharging battery delivers, in watts: "power_now" (microwatts), else
// "current_now" (microamperes) times "voltage_now" (microvolts). Nothing while it charges or is
// full, when the machine runs on its adapter and the battery says nothing about the system.
std::optional<double> battery_watts(const std::string& folder) {
  if (read_attribute(folder + "/status") != "Discharging") return std::nullopt;
  if (auto power = read_integer_attribute(folder + "/power_now")) return std::abs(*power) / 1e6;
  auto current = read_integer_attribute(folder + "/current_now");
  auto voltage = read_integer_attribute(folder + "/voltage_now");
  if (!current || !voltage) return std::nullopt;
  return std::abs(double(*current) * double(*voltage)) / 1e12;
}

// "PSTR": an ACPI power meter's reading, else the sum of what discharging batteries deliver.
std::optional<SimulatedKey> system_power_key() {
  // The ACPI power meter reports its reading as an average over its own interval.
  for (const auto& meter : sysinfo::hwmon_inputs("power", "average")) {
    if (meter.chip == "power_meter") return scaled_key("PSTR", meter.attribute("average"), 1e6);
  }
  std::string supplies = sysinfo::system_path("/sys/class/power_supply");
  std::vector<std::string> batteries;
  for (const std::string& name : sysinfo::numbered_entries(supplies, "BAT")) {
    if (read_attribute(supplies + "/" + name + "/type") == "Battery") {
      batteries.push_back(supplies + "/" + name);
    }
  }
  if (batteries.empty()) return std::nullopt;
  return SimulatedKey{"PSTR", "flt ", 4, [batteries]() -> std::optional<std::vector<uint8_t>> {
                        std::optional<double> total;
                        for (const std::string& battery : batteries) {
                          if (auto watts = battery_watts(battery))
                            total = total.value_or(0) + *watts;
                        }
                        if (!total) return std::nullopt;
                        return float_bytes(*total);
                      }};
}

}  // namespace

std::vector<SimulatedKey> machine_key_table() {
  std::vector<SimulatedKey> keys;
  auto fans = sysinfo::hwmon_inputs("fan");
  if (fans.size() > kMaxFanKeys) fans.resize(kMaxFanKeys);
  if (!fans.empty()) {
    auto count = uint8_t(fans.size());
    keys.push_back({"FNum", "ui8 ", 1, [count] { return std::optional(std::vector{count}); }});
  }
  for (std::size_t i = 0; i < fans.size(); ++i) {
    keys.push_back(scaled_key(fmt::format("F{}Ac", i), fans[i].attribute("input"), 1));
    for (auto [key, attribute] : {std::pair{"F{}Mn", "min"}, std::pair{"F{}Mx", "max"}}) {
      std::string path = fans[i].attribute(attribute);
      if (read_integer_attribute(path)) {
        keys.push_back(scaled_key(fmt::format(fmt::runtime(key), i), path, 1));
      }
    }
  }
  if (auto power = system_power_key()) keys.push_back(std::move(*power));
  auto temperatures = sysinfo::hwmon_inputs("temp");
  for (std::size_t i = 0; i < temperatures.size() && i < kMaxTemperatureKeys; ++i) {
    keys.push_back(scaled_key(fmt::format("T{:03}", i), temperatures[i].attribute("input"), 1000));
  }
  return keys;
}

}  // namespace platform::smc
