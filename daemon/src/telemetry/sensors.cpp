/*
 * Gathers temperatures, fan speeds and power from three sources, HID, SMC and IOReport, and works
 * with whichever of them opened. `open_sensor_sources` opens them once; `read_sensors` then fills
 * one `SensorData`, where a figure that could not be read stays empty and becomes null in
 * `serialize`. Energy counters give power only as an average between two samples, so
 * `IoReportEnergy` carries the previous sample from call to call and the first reading has no GPU
 * power. `run_probe` prints what the sources report one by one, then a combined reading.
 */
#include "daemon/src/telemetry/sensors.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "daemon/src/core/log.h"

namespace tavlod::telemetry {
namespace {

using platform::smc::smc_read_key;

// The SMC has at most this many fans worth reporting.
constexpr int kMaxFans = 4;
// A HID reading outside 0 < t < 150 degrees is a sensor that is off or broken.
constexpr double kHottestPlausible = 150;

// NaN and infinity become null as well as absent values. Plain doubles such as the fan speeds
// convert to the optional and get the same check.
nlohmann::ordered_json number_or_null(std::optional<double> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return *value;
}

// `value` rounded to `decimals` places, halves away from zero.
double rounded(double value, int decimals) {
  // For 47.26 and 1 decimal: scale 10, 472.6 rounds to 473, result 47.3.
  double scale = std::pow(10.0, decimals);
  return std::round(value * scale) / scale;
}

// Keeps an absent figure absent instead of turning it into 0.
std::optional<double> rounded(std::optional<double> value, int decimals) {
  if (!value) return std::nullopt;
  return rounded(*value, decimals);
}

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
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
      // Doubled braces are fmt's escape for literal ones.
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

// One reading can count twice: a "PMU tdie" sensor enters both the processor average and the chip
// maximum. Dies at 50.0 and 51.5 give `cpu_temp` 50.8 (50.75 rounded) and `soc_max` 51.5.
void read_temperatures(HidSensors& hid, SensorData& data) {
  double die_sum = 0;
  int die_count = 0;
  for (const auto& [name, celsius] : hid_read_temperatures(hid)) {
    if (name.starts_with("PMU tdie")) {
      die_sum += celsius;
      ++die_count;
    }
    if (name.starts_with("PMU ") && name.find("tcal") == std::string::npos) {
      // The first matching reading stands in for the missing maximum, so no artificial starting
      // value can win.
      data.soc_max = std::max(data.soc_max.value_or(celsius), celsius);
    }
    // The first NAND sensor in reading order wins; later ones are ignored.
    if (name.starts_with("NAND") && !data.ssd_temp) data.ssd_temp = celsius;
  }
  // Without a die sensor the temperature stays absent, which also avoids dividing by zero.
  if (die_count > 0) data.cpu_temp = rounded(die_sum / die_count, 1);
  data.soc_max = rounded(data.soc_max, 1);
  data.ssd_temp = rounded(data.ssd_temp, 1);
}

void read_fans_and_power(platform::smc::SmcConnection& smc, SensorData& data) {
  // A missing count, one below 1 or NaN leaves the fan list empty.
  if (auto count = smc_read_key(smc, "FNum"); count && std::trunc(*count) >= 1) {
    int fans = std::min(int(std::trunc(*count)), kMaxFans);
    for (int i = 0; i < fans; ++i) {
      auto actual = smc_read_key(smc, fmt::format("F{}Ac", i));
      // A fan without a current speed is left out, so a position in `data.fans` need not equal the
      // fan's number in its SMC key. Missing limits are reported as 0 instead.
      if (!actual) continue;
      data.fans.push_back({std::round(*actual),
                           std::round(smc_read_key(smc, fmt::format("F{}Mn", i)).value_or(0)),
                           std::round(smc_read_key(smc, fmt::format("F{}Mx", i)).value_or(0))});
    }
  }
  data.power.system = rounded(smc_read_key(smc, "PSTR"), 1);
  data.power.cpu = rounded(smc_read_key(smc, "PHPC"), 1);
}

void probe_hid() {
  auto hid = hid_open_sensors();
  if (!hid) {
    print("HID: unavailable\n");
    return;
  }
  auto readings = hid_read_temperatures(*hid);
  // Stable, so sensors that share a name keep their reading order.
  std::stable_sort(readings.begin(), readings.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  print(fmt::format("HID temperature sensors: {}\n", readings.size()));
  for (const auto& [name, celsius] : readings) {
    print(fmt::format("  {:<28} {:6.1f} °C\n", name, celsius));
  }
}

// The fan, power and temperature families.
bool is_sensor_key(const std::string& key) {
  return !key.empty() && (key[0] == 'F' || key[0] == 'P' || key[0] == 'T');
}

void probe_smc(bool all_keys) {
  auto smc = platform::smc::smc_open();
  if (!smc) {
    print("SMC: unavailable\n");
    return;
  }
  double count = std::trunc(smc_read_key(*smc, "#KEY").value_or(0));
  // A missing, negative or NaN count becomes 0 before the conversion, since converting a negative
  // double to an unsigned integer is undefined.
  auto keys = platform::smc::smc_all_keys(*smc, 0, count > 0 ? uint32_t(count) : 0);
  print(fmt::format("SMC keys: {}\n", keys.size()));
  for (const std::string& key : keys) {
    if (!all_keys && !is_sensor_key(key)) continue;
    auto value = smc_read_key(*smc, key);
    // Unreadable and zero keys are not listed, so the total printed above can exceed the number of
    // lines.
    if (!value || *value == 0) continue;
    auto raw = platform::smc::smc_call(*smc, key);
    print(fmt::format("  {} [{}] = {:.2f}\n", key, raw ? raw->data_type : "", *value));
  }
}

void probe_ioreport(const std::function<void()>& pause) {
  auto energy = load_ioreport();
  if (!energy) {
    print("IOReport: unavailable\n");
    return;
  }
  // Only sets the starting sample; the second call returns the average power over the pause.
  ioreport_channel_values(*energy);
  pause();
  auto values = ioreport_channel_values(*energy);
  std::vector<std::pair<std::string, double>> channels(values.begin(), values.end());
  // Highest power first; equal values stay in name order, because the map was sorted by name.
  std::stable_sort(channels.begin(), channels.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  print(fmt::format("IOReport Energy Model, channels with energy: {}\n", channels.size()));
  for (const auto& [name, watts] : channels) {
    print(fmt::format("  {:<28} {:8.3f} W\n", name, watts));
  }
}

}  // namespace

nlohmann::ordered_json SensorData::serialize() const {
  // Starts as an array so that a machine without fans gives [] and not null.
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

std::optional<HidSensors> hid_open_sensors() {
  auto client = platform::sensors::TemperatureSensors::open();
  if (!client) return std::nullopt;
  return HidSensors{std::move(client)};
}

std::vector<std::pair<std::string, double>> hid_read_temperatures(HidSensors& sensors) {
  std::vector<std::pair<std::string, double>> readings;
  for (auto& service : sensors.client->services()) {
    if (!service.product || !service.celsius) continue;
    // Both bounds are exclusive, and NaN fails the comparison too.
    if (*service.celsius > 0 && *service.celsius < kHottestPlausible) {
      readings.emplace_back(std::move(*service.product), *service.celsius);
    }
  }
  return readings;
}

std::optional<IoReportEnergy> load_ioreport() {
  auto counters = platform::sensors::EnergyCounters::open();
  if (!counters) return std::nullopt;
  return IoReportEnergy{std::move(counters), std::nullopt, {}};
}

// Average watts per channel since the previous successful sample; empty on the first call. A
// failed sample returns before the stored one is touched, so the next success averages over the
// longer interval.
std::map<std::string, double> ioreport_channel_values(IoReportEnergy& energy) {
  std::map<std::string, double> watts;
  auto sample = energy.counters->sample();
  if (!sample) return watts;
  auto now = tavlo::Clock::get().monotonic_now();
  auto previous = std::exchange(energy.previous, std::nullopt);
  if (previous) {
    // A zero interval yields no figures, which keeps the division below valid.
    double interval =
        std::max(0.0, std::chrono::duration<double>(now - energy.previous_time).count());
    auto delta = energy.counters->delta(*previous, *sample);
    if (delta && interval > 0) {
      for (const auto& channel : *delta) {
        std::string unit(tavlo::trim_white_space(channel.unit));
        double joules = 0;
        // 4000 mJ over 2 seconds is 4 J, hence 2 W. An unrecognised unit leaves 0 joules, and the
        // channel is dropped.
        if (unit == "mJ") {
          joules = double(channel.value) / 1e3;
        } else if (unit == "uJ") {
          joules = double(channel.value) / 1e6;
        } else if (unit == "nJ") {
          joules = double(channel.value) / 1e9;
        }
        // Channels with the same name add up.
        if (joules > 0) watts[channel.name] += joules / interval;
      }
    }
  }
  // Stored even when no delta could be computed, so the next call measures from here. The move
  // must come after `delta`, which still reads the sample.
  energy.previous = std::move(*sample);
  energy.previous_time = now;
  return watts;
}

SensorSources open_sensor_sources() {
  SensorSources sources{hid_open_sensors(), platform::smc::smc_open(), load_ioreport()};
  core::log::info("tavlod::telemetry", "sensors: hid={} smc={} ioreport={}",
                  sources.hid.has_value(), sources.smc.has_value(), sources.ioreport.has_value());
  return sources;
}

SensorData read_sensors(SensorSources& sources) {
  SensorData data;
  if (sources.hid) read_temperatures(*sources.hid, data);
  if (sources.smc) read_fans_and_power(*sources.smc, data);
  if (sources.ioreport) {
    auto watts = ioreport_channel_values(*sources.ioreport);
    // Absent on the first reading and whenever the channel used no measurable energy; the GPU
    // figure then stays empty, not 0.
    if (auto gpu = watts.find("GPU Energy"); gpu != watts.end()) {
      data.power.gpu = rounded(gpu->second, 2);
    }
  }
  return data;
}

void pause_one_second() {
  std::this_thread::sleep_for(std::chrono::seconds(1));
}

// Looks for "smc-all" as the second argument, which lists SMC keys of every family. Returns 0 even
// when sources are unavailable.
int run_probe(const std::vector<std::string>& args, const std::function<void()>& pause) {
  bool all_keys = args.size() > 1 && args[1] == "smc-all";
  probe_hid();
  probe_smc(all_keys);
  probe_ioreport(pause);

  // These sources are separate from the ones the probes opened, so their energy interval needs its
  // own first reading and pause.
  SensorSources sources = open_sensor_sources();
  read_sensors(sources);  // energy figures are averages: the first reading starts the interval
  pause();
  std::string combined = "\nCombined: " + describe(read_sensors(sources));
  print(combined);
  std::fflush(stdout);
  return 0;
}

}  // namespace tavlod::telemetry
