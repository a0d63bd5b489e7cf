#include "daemon/src/telemetry/sensors.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/src/core/log.h"

namespace tavlod::telemetry {
namespace {

nlohmann::ordered_json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

std::string describe(std::optional<double> value) {
  return value ? fmt::format("{}", *value) : "absent";
}

// The probe's readable dump of one reading, one member per line.
std::string describe(const SensorData& data) {
  std::string out = "SensorData {\n";
  out += fmt::format("  cpu_temp: {}\n", describe(data.cpu_temp));
  out += fmt::format("  soc_max: {}\n", describe(data.soc_max));
  out += fmt::format("  ssd_temp: {}\n", describe(data.ssd_temp));
  if (data.fans.empty()) {
    out += "  fans: []\n";
  } else {
    out += "  fans: [\n";
    for (const Fan& fan : data.fans) {
      out += fmt::format("    Fan {{ rpm: {}, min: {}, max: {} }}\n", fan.rpm, fan.min, fan.max);
    }
    out += "  ]\n";
  }
  out += "  power: Power {\n";
  out += fmt::format("    system: {}\n", describe(data.power.system));
  out += fmt::format("    cpu: {}\n", describe(data.power.cpu));
  out += fmt::format("    gpu: {}\n", describe(data.power.gpu));
  out += "  }\n}\n";
  return out;
}

bool any_source(const SensorSources& sources) {
  return sources.hid || sources.smc || sources.ioreport;
}

}  // namespace

nlohmann::ordered_json SensorData::serialize() const {
  nlohmann::ordered_json fan_list = nlohmann::ordered_json::array();
  for (const Fan& fan : fans) {
    fan_list.push_back({{"rpm", number_or_null(fan.rpm)},
                        {"min", number_or_null(fan.min)},
                        {"max", number_or_null(fan.max)}});
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["power"] = {{"system", number_or_null(power.system)},
                  {"cpu", number_or_null(power.cpu)},
                  {"gpu", number_or_null(power.gpu)}};
  out["cpuTemp"] = number_or_null(cpu_temp);
  out["socMax"] = number_or_null(soc_max);
  out["ssdTemp"] = number_or_null(ssd_temp);
  out["fans"] = std::move(fan_list);
  return out;
}

// The HID event system and the IOReport library are macOS frameworks with no counterpart here.
std::optional<HidSensors> hid_open_sensors() {
  return std::nullopt;
}
std::optional<IoReportEnergy> load_ioreport() {
  return std::nullopt;
}

SensorSources open_sensor_sources() {
  SensorSources sources{hid_open_sensors(), platform::smc::smc_open(), load_ioreport()};
  core::log::info("tavlod::telemetry", "sensors: hid={} smc={} ioreport={}",
                  sources.hid.has_value(), sources.smc.has_value(), sources.ioreport.has_value());
  return sources;
}

SensorData read_sensors(SensorSources&) {
  // Every field of a missing source stays absent, and no source exists yet.
  return SensorData{};
}

// The sources never open on this platform, so each section reports "unavailable"; the dumps of
// present sources (and the "smc-all" choice in `args`) come with the sources themselves.
int run_probe([[maybe_unused]] const std::vector<std::string>& args) {
  if (!hid_open_sensors()) std::fputs("HID: unavailable\n", stdout);
  if (!platform::smc::smc_open()) std::fputs("SMC: unavailable\n", stdout);
  if (!load_ioreport()) std::fputs("IOReport: unavailable\n", stdout);

  SensorSources sources = open_sensor_sources();
  read_sensors(sources);  // energy figures are averages: the first reading starts the interval
  if (any_source(sources)) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string combined = "Combined: " + describe(read_sensors(sources));
  std::fputs(combined.c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavlod::telemetry
