#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/sensors/sensors.h"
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
  std::optional<double> system;  // the whole system: SMC "PSTR", one decimal
  std::optional<double> cpu;     // the processor: SMC "PHPC", one decimal
  std::optional<double> gpu;     // graphics: energy channel "GPU Energy", two decimals
};

// One reading of all sources; a field whose source is missing stays absent.
struct SensorData {
  std::optional<double> cpu_temp;  // mean of the processor die sensors, degrees Celsius
  std::optional<double> soc_max;   // hottest chip sensor
  std::optional<double> ssd_temp;  // flash storage
  std::vector<Fan> fans;           // at most 4
  Power power;

  // {"power": {"system", "cpu", "gpu"}, "cpuTemp", "socMax", "ssdTemp", "fans": [{"rpm", "min",
  // "max"}]}; an absent or non-finite number is null.
  nlohmann::ordered_json serialize() const;
};

// The temperature services of the HID event system.
struct HidSensors {
  std::unique_ptr<platform::sensors::TemperatureSensors> client;
};

// The energy channels, with the previous sample each reading measures from.
struct IoReportEnergy {
  std::unique_ptr<platform::sensors::EnergyCounters> counters;
  std::optional<platform::sensors::EnergySample> previous;
  std::chrono::steady_clock::time_point previous_time;
};

// The three sources, each absent when it did not open. Owned by one thread (the sampler's, or the
// probe); opened once and never closed.
struct SensorSources {
  std::optional<HidSensors> hid;
  std::optional<platform::smc::SmcConnection> smc;
  std::optional<IoReportEnergy> ioreport;
};

std::optional<HidSensors> hid_open_sensors();
// The services' names and temperatures, in the services' order; a service without a name or a
// temperature, or reading 0 or less or 150 or more, is left out.
std::vector<std::pair<std::string, double>> hid_read_temperatures(HidSensors& sensors);

std::optional<IoReportEnergy> load_ioreport();
// Watts per channel name since the previous call (channels sharing a name are summed), from the
// energy in "mJ", "uJ" or "nJ"; channels with no energy or another unit are left out. The first
// call after opening gives an empty map. Reads the monotonic time of tavlo::Clock.
std::map<std::string, double> ioreport_channel_values(IoReportEnergy& energy);

// Opens every source that exists and logs INFO "sensors: hid={} smc={} ioreport={}".
SensorSources open_sensor_sources();
// One reading. Energy figures are averages since the previous reading of the same sources.
SensorData read_sensors(SensorSources& sources);

// The `probe` sub-command: dumps every source to standard output and returns the exit status
// (always 0). `args` are the command line's arguments after the program path, "probe" first; a
// second argument "smc-all" lists every SMC key instead of the fan, power and temperature ones.
// The dump waits twice between two energy readings, with `pause`.
void pause_one_second();
int run_probe(const std::vector<std::string>& args,
              const std::function<void()>& pause = pause_one_second);

}  // namespace tavlod::telemetry
