#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The battery levels of the machine's wireless accessories (keyboards, mice, trackpads, headphones
// with their buds and case, game controllers), from the Bluetooth report of `system_profiler` and
// the registry entries `ioreg` lists with a battery percentage; where `ioreg` is not installed the
// system's power supplies (/sys/class/power_supply) stand in for the registry. The merged list is
// cached for 30 seconds. Nothing here is logged.
namespace tavlod::telemetry {

// The level, in percent, at or below which a battery counts as low.
inline constexpr int kLowBattery = 15;
// How long a built list is served again.
inline constexpr std::chrono::seconds kBatteryCacheAge{30};

struct BatteryPart {
  std::string name;  // "Left", "Right" or "Case"
  uint8_t percent = 0;
};

struct Battery {
  std::string id;  // the Bluetooth address, lower case, "-" between the bytes; "" when unknown
  std::string name;
  std::string kind;  // "mouse", "keyboard", "trackpad", "headphones", "controller" or "other"
  uint8_t percent = 0;
  bool charging = false;
  std::vector<BatteryPart> parts;
};

// {"id", "name", "kind", "percent", "charging"} and "parts" when there are any.
nlohmann::ordered_json serialize_battery(const Battery& battery);
// {"name", "percent"}.
nlohmann::ordered_json serialize_battery_part(const BatteryPart& part);
// The list as a JSON array of `serialize_battery`.
nlohmann::ordered_json serialize_batteries(const std::vector<Battery>& batteries);

// A connected Bluetooth device of the first source, with or without a level: names devices only
// the second source found.
struct KnownDevice {
  std::string address;
  std::string name;
  std::string kind;
};

// One registry entry with a battery percentage.
struct RegistryEntry {
  uint8_t percent = 0;
  std::string address;  // lower case; "" when the entry has none
  bool charging = false;
  std::string name;  // the system's own name for it, when the source gives one
};

// What `system_profiler SPBluetoothDataType -json` says: the devices that report a level, and
// every connected device.
struct BluetoothReport {
  std::vector<Battery> batteries;
  std::vector<KnownDevice> known;
};
BluetoothReport read_bluetooth_report(std::string_view json_text);

// The entries of `ioreg -r -k BatteryPercent -d 1` output with a readable percentage.
std::vector<RegistryEntry> read_registry_entries(std::string_view output);

// One property of an `ioreg` entry: the rest of the line `"key" = value`, without the double
// quotes at either end; nothing when no line has it.
std::optional<std::string> ioreg_value(std::string_view entry, std::string_view key);

// A level as the Bluetooth report writes it ("80%"): trailing "%" removed, then 0 to 255.
std::optional<uint8_t> parse_level(std::string_view text);

// The report's batteries, then the registry's entries for devices the report did not already
// give, named after the report's device of the same address ("Accessory", "other" otherwise);
// lowest level first, equal levels in that order.
std::vector<Battery> merge_batteries(BluetoothReport report,
                                     const std::vector<RegistryEntry>& registry);

// The last list and when it was made (monotonic). Thread-safe: the lock is held only to check or
// replace the list, never while the tools run.
struct BatteryCache {
  std::mutex mutex;
  std::optional<std::vector<Battery>> list;                   // guarded by `mutex`
  std::optional<std::chrono::steady_clock::time_point> made;  // guarded by `mutex`
};

// The batteries, lowest level first: the cached list when it is younger than 30 seconds, else a
// new one (which replaces it, even when both sources gave nothing). Blocking: it runs the tools.
std::vector<Battery> list_batteries(BatteryCache& cache);

}  // namespace tavlod::telemetry
