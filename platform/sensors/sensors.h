#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Two sources of a Mac's health figures: the temperature sensors of the HID event system and the
// energy counters of IOReport's "Energy Model" group. Each belongs to one thread.
//
// Neither exists on Linux. A fixture named by an environment variable stands in for each
// (`TAVLO_HID_SENSORS`, `TAVLO_ENERGY_CHANNELS`); without one, this machine's own figures do
// where it shows them (hwmon and thermal zones for temperatures, RAPL under /sys/class/powercap
// for energy, read under the system root); otherwise the source does not open.
namespace platform::sensors {

// One temperature service: its product name and its temperature in degrees Celsius, each absent
// when the service has none.
struct TemperatureService {
  std::optional<std::string> product;
  std::optional<double> celsius;
};

// The temperature services (HID usage page 0xff00, usage 5).
class TemperatureSensors {
 public:
  virtual ~TemperatureSensors() = default;
  // Every service now, in the system's order.
  virtual std::vector<TemperatureService> services() = 0;

  // The fixture, else this machine's sensors; nullptr when there are none.
  static std::unique_ptr<TemperatureSensors> open();
};

// The fixture at `path`: a JSON array of {"product", "celsius"} (either may be missing), read
// anew at each call. nullptr when it cannot be read at opening.
std::unique_ptr<TemperatureSensors> open_fixture_temperatures(const std::string& path);
// This machine's hwmon temperatures and thermal zones (under the system root), named in the Mac's
// families so that readers find them: processor die sensors "PMU tdie <chip> <label>", other chip
// sensors "PMU <chip> <label>", flash storage "NAND <chip> <label>", anything else "<chip>
// <label>". The sensors are those the machine shows at opening; their values are read anew at
// each call. nullptr when the machine shows none.
std::unique_ptr<TemperatureSensors> open_machine_temperatures();

// One energy channel: its name, its unit label ("mJ", "uJ", "nJ") and a count in that unit.
struct EnergyChannel {
  std::string name;
  std::string unit;
  int64_t value = 0;
};

// The channels' running counters at one moment.
struct EnergySample {
  std::vector<EnergyChannel> channels;
};

// The subscribed energy channels.
class EnergyCounters {
 public:
  virtual ~EnergyCounters() = default;
  // The counters now; nothing when they cannot be read.
  virtual std::optional<EnergySample> sample() = 0;
  // The energy of each channel between two samples; nothing when they do not match.
  virtual std::optional<std::vector<EnergyChannel>> delta(const EnergySample& previous,
                                                          const EnergySample& next) = 0;

  // The fixture, else this machine's RAPL zones; nullptr when there are none.
  static std::unique_ptr<EnergyCounters> open();
};

// The fixture at `path`: a JSON array of {"name", "unit", "value"} running counters, read anew at
// each sample. nullptr when it cannot be read at opening.
std::unique_ptr<EnergyCounters> open_fixture_energy(const std::string& path);
// This machine's readable RAPL zones (under the system root), in microjoules: the cores' plane is
// "CPU Energy", the integrated graphics' plane "GPU Energy", memory "DRAM Energy"; packages and
// other zones keep their own names. nullptr when none is readable (their counters are often root's
// alone).
std::unique_ptr<EnergyCounters> open_machine_energy();

}  // namespace platform::sensors
