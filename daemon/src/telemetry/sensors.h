#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/smc/smc.h"

// Temperatures, fans and power of the Mac from its three sources (HID temperature sensors, the
// SMC, the IOReport energy counters), and the `probe` sub-command's dump of them.
// Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

struct Fan {
  double rpm = 0;
  double min = 0;
  double max = 0;
};

// Watts; each figure absent when its source gave nothing.
struct Power {
  std::optional<double> system;
  std::optional<double> cpu;
  std::optional<double> gpu;
};

// One reading of all sources; a field whose source is missing stays absent.
struct SensorData {
  std::optional<double> cpu_temp;  // degrees Celsius
  std::optional<double> soc_max;
  std::optional<double> ssd_temp;
  std::vector<Fan> fans;
  Power power;

  // {"power": {"system", "cpu", "gpu"}, "cpuTemp", "socMax", "ssdTemp", "fans": [{"rpm", "min",
  // "max"}]}; an absent or non-finite number is null.
  nlohmann::ordered_json serialize() const;
};

// The HID temperature sensors and the IOReport energy subscription. Neither exists on this
// platform, so nothing ever opens them and the records hold nothing yet.
struct HidSensors {};
struct IoReportEnergy {};

struct SensorSources {
  std::optional<HidSensors> hid;
  std::optional<platform::smc::SmcConnection> smc;
  std::optional<IoReportEnergy> ioreport;
};

std::optional<HidSensors> hid_open_sensors();
std::optional<IoReportEnergy> load_ioreport();
// Opens every source that exists and logs INFO "sensors: hid={} smc={} ioreport={}".
SensorSources open_sensor_sources();
// One reading. Energy figures are averages since the previous reading of the same sources.
SensorData read_sensors(SensorSources& sources);

// The `probe` sub-command: dumps every source to standard output and returns the exit status
// (always 0). `args` are the command line's arguments after the program path, "probe" first; a
// second argument "smc-all" lists every SMC key instead of the fan, power and temperature ones.
int run_probe(const std::vector<std::string>& args);

}  // namespace tavlod::telemetry
