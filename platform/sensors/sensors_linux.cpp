// This machine's temperatures (hwmon, thermal zones) and energy counters (RAPL).

#include <algorithm>
#include <filesystem>
#include <set>

#include "platform/sensors/sensors.h"
#include "platform/sysinfo/hwmon.h"
#include "platform/sysinfo/sysinfo.h"

namespace platform::sensors {
namespace {

using sysinfo::read_attribute;
using sysinfo::read_integer_attribute;

// Chips by the start of their name (with "-" read as "_"), and the family their sensors join, so
// that readers of the Mac's names find them: "PMU tdie" for processor dies, "PMU" for other
// chips, "NAND" for flash storage.
struct ChipFamily {
  std::string_view chip;
  std::string_view family;
};
constexpr ChipFamily kChipFamilies[] = {
    {"coretemp", "PMU tdie"},
    {"k10temp", "PMU tdie"},
    {"zenpower", "PMU tdie"},
    {"x86_pkg_temp", "PMU tdie"},
    {"cpu_thermal", "PMU tdie"},
    {"amdgpu", "PMU"},
    {"radeon", "PMU"},
    {"nouveau", "PMU"},
    {"pch_", "PMU"},
    {"soc_thermal", "PMU"},
    {"gpu_thermal", "PMU"},
    {"nvme", "NAND"},
    {"drivetemp", "NAND"},
};

std::string normalised(std::string chip) {
  std::replace(chip.begin(), chip.end(), '-', '_');
  return chip;
}

std::string service_name(const std::string& chip, const std::string& label) {
  std::string name;
  for (const ChipFamily& entry : kChipFamilies) {
    if (normalised(chip).starts_with(entry.chip)) {
      name = std::string(entry.family) + " ";
      break;
    }
  }
  name += chip;
  if (!label.empty()) name += " " + label;
  return name;
}

std::optional<double> millidegrees(const std::string& path) {
  auto value = read_integer_attribute(path);
  if (!value) return std::nullopt;
  return double(*value) / 1000;
}

// The hwmon temperatures, then the thermal zones that no hwmon chip shows already. The chips and
// zones are listed once, at opening, as the controller's key table is: each reading then reads
// only their values.
class MachineTemperatures : public TemperatureSensors {
 public:
  MachineTemperatures() {
    std::set<std::string> chips;
    for (const auto& input : sysinfo::hwmon_inputs("temp")) {
      chips.insert(normalised(input.chip));
      sensors_.push_back({service_name(input.chip, input.label.empty() ? input.stem : input.label),
                          input.attribute("input")});
    }
    std::string zones = sysinfo::system_path("/sys/class/thermal");
    for (const std::string& zone : sysinfo::numbered_entries(zones, "thermal_zone")) {
      std::string folder = zones + "/" + zone;
      auto type = read_attribute(folder + "/type");
      if (!type || chips.contains(normalised(*type))) continue;
      sensors_.push_back({service_name(*type, ""), folder + "/temp"});
    }
  }

  bool empty() const { return sensors_.empty(); }

  std::vector<TemperatureService> services() override {
    std::vector<TemperatureService> services;
    for (const Sensor& sensor : sensors_) {
      services.push_back({sensor.name, millidegrees(sensor.value)});
    }
    return services;
  }

 private:
  struct Sensor {
    std::string name;
    std::string value;  // its file of millidegrees
  };
  std::vector<Sensor> sensors_;
};

// Names of RAPL zones as energy channels; zones not listed keep their own ("package-0", "psys").
constexpr std::pair<std::string_view, std::string_view> kRaplChannels[] = {
    {"core", "CPU Energy"}, {"uncore", "GPU Energy"}, {"dram", "DRAM Energy"}};

struct RaplZone {
  std::string channel;
  std::string counter;  // energy_uj
  int64_t range = 0;    // max_energy_range_uj: the counter wraps to 0 there
};

class MachineEnergy : public EnergyCounters {
 public:
  explicit MachineEnergy(std::vector<RaplZone> zones) : zones_(std::move(zones)) {}

  std::optional<EnergySample> sample() override {
    EnergySample sample;
    for (const RaplZone& zone : zones_) {
      auto value = read_integer_attribute(zone.counter);
      if (!value) return std::nullopt;
      sample.channels.push_back({zone.channel, "uJ", *value});
    }
    return sample;
  }

  std::optional<std::vector<EnergyChannel>> delta(const EnergySample& previous,
                                                  const EnergySample& next) override {
    if (previous.channels.size() != zones_.size() || next.channels.size() != zones_.size()) {
      return std::nullopt;
    }
    std::vector<EnergyChannel> channels = next.channels;
    for (std::size_t i = 0; i < channels.size(); ++i) {
      channels[i].value -= previous.channels[i].value;
      if (channels[i].value < 0 && zones_[i].range > 0) channels[i].value += zones_[i].range;
    }
    return channels;
  }

 private:
  std::vector<RaplZone> zones_;
};

}  // namespace

std::unique_ptr<TemperatureSensors> open_machine_temperatures() {
  auto sensors = std::make_unique<MachineTemperatures>();
  if (sensors->empty()) return nullptr;
  return sensors;
}

std::unique_ptr<EnergyCounters> open_machine_energy() {
  namespace fs = std::filesystem;
  std::string base = sysinfo::system_path("/sys/class/powercap");
  std::vector<std::string> folders;
  std::error_code error;
  for (fs::directory_iterator it(base, error), end; !error && it != end; it.increment(error)) {
    std::string name = it->path().filename().string();
    if (name.starts_with("intel-rapl:")) folders.push_back(base + "/" + name);
  }
  std::sort(folders.begin(), folders.end());
  std::vector<RaplZone> zones;
  for (const std::string& folder : folders) {
    auto name = read_attribute(folder + "/name");
    if (!name || !read_integer_attribute(folder + "/energy_uj")) continue;
    RaplZone zone{*name, folder + "/energy_uj",
                  read_integer_attribute(folder + "/max_energy_range_uj").value_or(0)};
    for (auto [domain, channel] : kRaplChannels) {
      if (*name == domain) zone.channel = channel;
    }
    zones.push_back(std::move(zone));
  }
  if (zones.empty()) return nullptr;
  return std::make_unique<MachineEnergy>(std::move(zones));
}

}  // namespace platform::sensors
