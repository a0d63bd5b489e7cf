/*
 * Builds the list of accessory batteries from two sources and caches it. When the cached list is
 * too old, list_batteries runs the Bluetooth report tool, parses its output with
 * read_bluetooth_report, gathers registry_entries and joins the two in merge_batteries. The
 * sources meet on the device address, which is why both parsers normalise it. A tool that cannot
 * be run contributes nothing, and the other source still counts.
 */
#include "daemon/src/telemetry/batteries.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/json.h"
#include "common/process.h"
#include "platform/sysinfo/figures.h"
#include "platform/tools/tools.h"

namespace tavlod::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// Neither tool has a limit of its own; one that hangs must not hold a blocking worker for good.
constexpr std::chrono::seconds kToolLimit{30};

struct MinorType {
  std::string_view minor_type;
  std::string_view kind;
};
// Matched exactly, including case. Three types fold into "headphones", and whatever is not listed,
// the empty text included, becomes "other".
constexpr std::array<MinorType, 7> kKinds = {{{"Mouse", "mouse"},
                                              {"Headset", "headphones"},
                                              {"Speaker", "headphones"},
                                              {"Headphones", "headphones"},
                                              {"Gamepad", "controller"},
                                              {"Keyboard", "keyboard"},
                                              {"Trackpad", "trackpad"}}};

struct AppleName {
  std::string_view kind;
  std::string_view name;
};
// Product names that replace the device's own name when vendor and kind both match. Other kinds
// keep the name from model_name.
constexpr std::array<AppleName, 3> kAppleNames = {
    {{"keyboard", "Magic Keyboard"}, {"trackpad", "Magic Trackpad"}, {"mouse", "Magic Mouse"}}};

constexpr std::string_view kAppleVendor = "0x004C";

std::string text_property(const Json& properties, std::string_view key) {
  return tavlo::json_string(properties, key).value_or("");
}

std::string kind_of(std::string_view minor_type) {
  for (const auto& entry : kKinds) {
    if (entry.minor_type == minor_type) return std::string(entry.kind);
  }
  return "other";
}

// The model part of a device name the system prefixes with its owner's name ("Anna’s AirPods").
std::string model_name(const std::string& device_name) {
  // The typographic apostrophe is tried first, and the cut comes after the first match: "Studio's
  // Mouse" gives "Mouse". If nothing follows the possessive, the full name is kept so that a
  // device never ends up nameless.
  for (std::string_view possessive : {"\u2019s ", "'s "}) {
    auto at = device_name.find(possessive);
    if (at == std::string::npos) continue;
    std::string rest = device_name.substr(at + possessive.size());
    return rest.empty() ? device_name : rest;
  }
  return device_name;
}

// Gives nothing both when the program is not found and when the run fails; callers treat the two
// alike.
std::optional<std::string> run_tool(std::string_view program,
                                    const std::vector<std::string>& args) {
  auto path = platform::tools::resolve(program);
  if (!path) return std::nullopt;
  tavlo::RunOptions options;
  options.capture_output = true;
  options.limit = kToolLimit;
  auto run = tavlo::run_program_capturing(*path, args, options);
  if (!run) return std::nullopt;
  // Device names from this output end up in JSON documents, and nlohmann's dump throws on invalid
  // UTF-8 by default.
  return tavlo::utf8_lossy(run->output);
}

// The registry's entries: `ioreg` where it is installed, else the system's power supplies.
std::vector<RegistryEntry> registry_entries() {
  // The presence of `ioreg` alone picks the source: if it is installed but its run fails, the
  // result is empty and the power supplies are not asked.
  if (platform::tools::resolve("/usr/sbin/ioreg")) {
    auto output = run_tool("/usr/sbin/ioreg", {"-r", "-k", "BatteryPercent", "-d", "1"});
    return output ? read_registry_entries(*output) : std::vector<RegistryEntry>{};
  }
  std::vector<RegistryEntry> entries;
  for (const auto& supply : platform::sysinfo::power_supply_batteries()) {
    // Checked before the cast to uint8_t, which would wrap: 256 would turn into 0 and look like a
    // flat battery.
    if (supply.percent < 0 || supply.percent > 255) continue;
    entries.push_back({uint8_t(supply.percent), supply.address, supply.charging,
                       tavlo::utf8_lossy(supply.model)});
  }
  return entries;
}

}  // namespace

Json serialize_battery_part(const BatteryPart& part) {
  Json json;
  json["name"] = part.name;
  json["percent"] = part.percent;
  return json;
}

Json serialize_battery(const Battery& battery) {
  Json json;
  json["id"] = battery.id;
  json["name"] = battery.name;
  json["kind"] = battery.kind;
  json["percent"] = battery.percent;
  json["charging"] = battery.charging;
  if (!battery.parts.empty()) {
    Json parts = Json::array();
    for (const auto& part : battery.parts) parts.push_back(serialize_battery_part(part));
    json["parts"] = std::move(parts);
  }
  return json;
}

Json serialize_batteries(const std::vector<Battery>& batteries) {
  Json list = Json::array();
  for (const auto& battery : batteries) list.push_back(serialize_battery(battery));
  return list;
}

// "80%" and "80" both give 80. The bound of 255 makes the cast lossless; levels above 100 are
// passed on unclipped.
std::optional<uint8_t> parse_level(std::string_view text) {
  while (text.ends_with('%')) text.remove_suffix(1);
  auto level = tavlo::parse_plain_unsigned(text, 255);
  if (!level) return std::nullopt;
  return uint8_t(*level);
}

BluetoothReport read_bluetooth_report(std::string_view json_text) {
  BluetoothReport report;
  // In the report's own order: each object's members are devices in the order listed.
  auto document = tavlo::parse_json<Json>(json_text);
  // A document of another shape gives the empty report here and at the checks below, so callers
  // need no error path.
  if (!document.is_object()) return report;
  auto sections = document.find("SPBluetoothDataType");
  if (sections == document.end() || !sections->is_array() || sections->empty()) return report;
  const auto& first = (*sections)[0];
  const auto* connected =
      first.is_object() ? tavlo::json_array(first, "device_connected") : nullptr;
  if (!connected) return report;
  for (const auto& element : *connected) {
    if (!element.is_object()) continue;
    // The device name is the member's key, not one of its properties.
    for (const auto& [device_name, properties] : element.items()) {
      std::string address = text_property(properties, "device_address");
      // "AA:BB" becomes "aa-bb". merge_batteries compares addresses as plain text, so a change of
      // form here would list devices twice.
      for (char& c : address)
        c = c == ':' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
      bool apple = text_property(properties, "device_vendorID") == kAppleVendor;
      std::string kind = kind_of(text_property(properties, "device_minorType"));
      std::string name = model_name(device_name);
      for (const auto& entry : kAppleNames) {
        if (apple && entry.kind == kind) name = std::string(entry.name);
      }
      std::vector<BatteryPart> parts;
      for (auto [part, key] : std::array<std::pair<const char*, const char*>, 3>{
               {{"Left", "device_batteryLevelLeft"},
                {"Right", "device_batteryLevelRight"},
                {"Case", "device_batteryLevelCase"}}}) {
        if (auto level = parse_level(text_property(properties, key))) {
          parts.push_back({part, *level});
        }
      }
      auto main_level = parse_level(text_property(properties, "device_batteryLevelMain"));
      // A device without any level is left out of the batteries but still goes into `known` below,
      // where it can name a registry entry.
      if (main_level || !parts.empty()) {
        Battery battery;
        battery.id = address;
        battery.name = name;
        // Having parts outranks the reported type. `known` keeps the type's own kind.
        battery.kind = parts.empty() ? kind : "headphones";
        if (main_level) {
          battery.percent = *main_level;
        } else {
          // Without a main level the lower bud counts and the case is ignored: Left 80, Right 60,
          // Case 20 gives 60. If only the case reports, its level is used; `parts` cannot be empty
          // here, since one of the two was required above.
          std::optional<uint8_t> lowest;
          for (const auto& part : parts) {
            if (part.name != "Case") lowest = std::min(lowest.value_or(part.percent), part.percent);
          }
          battery.percent = lowest.value_or(parts.front().percent);
        }
        // Moved only now, because the level above is worked out from the parts.
        battery.parts = std::move(parts);
        report.batteries.push_back(std::move(battery));
      }
      report.known.push_back({address, name, kind});
    }
  }
  return report;
}

std::optional<std::string> ioreg_value(std::string_view entry, std::string_view key) {
  // The quotes and the " = " are part of the match, so a longer key that begins with the same word
  // is not taken for this one.
  std::string prefix = "\"" + std::string(key) + "\" = ";
  while (!entry.empty()) {
    auto end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    // The line is consumed before it is tested, so each `continue` moves on; a last line without a
    // newline empties the entry.
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = tavlo::trim_white_space(line);
    if (!line.starts_with(prefix)) continue;
    line.remove_prefix(prefix.size());
    while (line.starts_with('"')) line.remove_prefix(1);
    while (line.ends_with('"')) line.remove_suffix(1);
    return std::string(line);
  }
  return std::nullopt;
}

// Cuts the output at each "+-o " mark. An entry runs up to the next mark or the end, and text
// before the first mark is ignored.
std::vector<RegistryEntry> read_registry_entries(std::string_view output) {
  std::vector<RegistryEntry> entries;
  constexpr std::string_view kEntryMark = "+-o ";
  auto at = output.find(kEntryMark);
  while (at != std::string_view::npos) {
    auto next = output.find(kEntryMark, at + kEntryMark.size());
    std::string_view entry = output.substr(
        at + kEntryMark.size(),
        next == std::string_view::npos ? std::string_view::npos : next - at - kEntryMark.size());
    // Advanced before the percentage check, whose `continue` would otherwise repeat the same entry
    // for ever.
    at = next;
    auto percent_text = ioreg_value(entry, "BatteryPercent");
    auto percent = percent_text ? tavlo::parse_plain_unsigned(*percent_text, 255) : std::nullopt;
    if (!percent) continue;
    RegistryEntry registry;
    registry.percent = uint8_t(*percent);
    registry.address = ioreg_value(entry, "DeviceAddress").value_or("");
    for (char& c : registry.address) c = char(std::tolower(static_cast<unsigned char>(c)));
    auto flags_text = ioreg_value(entry, "BatteryStatusFlags");
    auto flags = flags_text ? tavlo::parse_plain_unsigned(*flags_text, UINT32_MAX) : std::nullopt;
    // Charging is the bit of value 2: flags 2 and 3 have it, 1 and 4 do not. Missing or unreadable
    // flags count as not charging.
    registry.charging = flags && (*flags & 2) != 0;
    entries.push_back(std::move(registry));
  }
  return entries;
}

std::vector<Battery> merge_batteries(BluetoothReport report,
                                     const std::vector<RegistryEntry>& registry) {
  // Only the batteries are moved out; `report.known` is still needed for the names below.
  std::vector<Battery> list = std::move(report.batteries);
  for (const auto& entry : registry) {
    // An entry without an address is no device the report listed: it is never dropped as one, nor
    // named after a reported device that has no address either.
    bool known_address = !entry.address.empty();
    // The search covers entries added by earlier rounds too, so a second registry entry with the
    // same address is dropped as well. The first one found wins, and a reported device wins over
    // the registry.
    bool listed = known_address && std::any_of(list.begin(), list.end(), [&](const Battery& b) {
                    return b.id == entry.address;
                  });
    if (listed) continue;
    Battery battery;
    battery.id = entry.address;
    // A fallback: the name of a reported device with this address replaces it below, even when the
    // entry brought its own.
    battery.name = entry.name.empty() ? "Accessory" : entry.name;
    battery.kind = "other";
    for (const auto& device : report.known) {
      if (known_address && device.address == entry.address) {
        battery.name = device.name;
        battery.kind = device.kind;
        break;
      }
    }
    battery.percent = entry.percent;
    battery.charging = entry.charging;
    list.push_back(std::move(battery));
  }
  // Stable, so devices at equal levels keep their places from one list to the next as long as the
  // sources keep their order.
  std::stable_sort(list.begin(), list.end(),
                   [](const Battery& a, const Battery& b) { return a.percent < b.percent; });
  return list;
}

std::vector<Battery> list_batteries(BatteryCache& cache) {
  auto& clock = tavlo::Clock::get();
  {
    std::lock_guard lock(cache.mutex);
    // The monotonic clock keeps the age right when the wall clock is set. A list exactly 30
    // seconds old is rebuilt.
    if (cache.list && cache.made && clock.monotonic_now() - *cache.made < kBatteryCacheAge) {
      return *cache.list;
    }
  }
  BluetoothReport report;
  if (auto output = run_tool("/usr/sbin/system_profiler", {"SPBluetoothDataType", "-json"})) {
    report = read_bluetooth_report(*output);
  }
  // No lock is held here, so two callers that both find the list too old each run the tools, and
  // the later one's list stays.
  auto list = merge_batteries(std::move(report), registry_entries());
  std::lock_guard lock(cache.mutex);
  // Stamped after the tools have finished, so their running time does not use up the list's 30
  // seconds.
  cache.made = clock.monotonic_now();
  cache.list = list;
  return list;
}

}  // namespace tavlod::telemetry
