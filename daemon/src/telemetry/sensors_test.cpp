/*
 * Feeds the three sensor sources from JSON fixtures and compares what a reading, the channel watts
 * and the probe's dump give. Apart from the serialization test, a test writes fixture files, names
 * them in environment variables, opens the sources and then reads them. A source whose variable is
 * unset counts as absent, so a test sets just the ones it needs. Time comes from a manual clock,
 * which turns energy differences into exact watts. Fixtures must be in place before the sources
 * open; rewriting one afterwards changes what the next reading sees.
 */
#include "daemon/src/telemetry/sensors.h"

#include <stdlib.h>

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/sysinfo/testing/fixture_root.h"

namespace tavlod::telemetry {
namespace {

TEST(SensorData, SerializesWithAbsentFiguresAsNull) {
  EXPECT_EQ(SensorData{}.serialize().dump(),
            R"({"power":{"system":null,"cpu":null,"gpu":null},"cpuTemp":null,"socMax":null,)"
            R"("ssdTemp":null,"fans":[]})");

  SensorData data;
  data.cpu_temp = 51.5;
  // JSON has no NaN, so a figure that is present but not finite has to come out as null, just like
  // the unset `cpu`.
  data.soc_max = NAN;
  data.ssd_temp = 38.0;
  // Whole numbers become doubles in Fan, hence 1200.0 and not 1200 in the expected text.
  data.fans = {{1200, 1000, 5000}};
  data.power.system = 12.3;
  data.power.gpu = 0.25;
  EXPECT_EQ(data.serialize().dump(),
            R"({"power":{"system":12.3,"cpu":null,"gpu":0.25},"cpuTemp":51.5,"socMax":null,)"
            R"("ssdTemp":38.0,"fans":[{"rpm":1200.0,"min":1000.0,"max":5000.0}]})");
}

// Every source from a fixture, under an empty system root, on a clock that moves when told.
class SensorsTest : public ::testing::Test {
 protected:
  // Energy readings take their time from tavlo::Clock, so the manual clock has to be installed
  // before the first one. It then stands still until a test advances it.
  void SetUp() override { tavlo::Clock::set_for_testing(&clock_); }
  void TearDown() override {
    // The clock is a member and dies with the fixture object, so the global pointer to it must be
    // dropped first.
    tavlo::Clock::set_for_testing(nullptr);
    // The environment belongs to the whole process: a variable left set would give a later test a
    // source it expects to be absent.
    for (const char* name : {"TAVLO_HID_SENSORS", "TAVLO_SMC_KEYS", "TAVLO_ENERGY_CHANNELS"}) {
      ::unsetenv(name);
    }
  }
  // Writes the fixture `file` and names it in `variable`.
  void fixture(const char* variable, const std::string& file, std::string_view text) {
    // Repeating the call with the same file replaces the text under an unchanged path, which is
    // how tests move the counters of a source that is already open.
    root_.put(file, text);
    ::setenv(variable, root_.path(file).c_str(), 1);
  }
  void hid(std::string_view text) { fixture("TAVLO_HID_SENSORS", "hid.json", text); }
  void smc(std::string_view text) { fixture("TAVLO_SMC_KEYS", "smc.json", text); }
  // Only the GPU counter varies. "CPU Energy" stays at 5,000,000 uJ and "ANE" at 0, so neither
  // differs between two samples and neither yields a channel, however high its total.
  void energy(int64_t gpu_millijoules) {
    fixture(
        "TAVLO_ENERGY_CHANNELS", "energy.json",
        nlohmann::json::array({{{"name", "GPU Energy"}, {"unit", "mJ"}, {"value", gpu_millijoules}},
                               {{"name", "CPU Energy"}, {"unit", "uJ"}, {"value", 5'000'000}},
                               {{"name", "ANE"}, {"unit", "nJ"}, {"value", 0}}})
            .dump());
  }

  platform::sysinfo::testing::FixtureRoot root_;
  tavlo::ManualClock clock_;
};

TEST_F(SensorsTest, TemperaturesComeFromTheSensorFamilies) {
  struct Case {
    const char* services;
    std::optional<double> cpu_temp, soc_max, ssd_temp;
  };
  // In the first case 150 and 0 fall outside the accepted range and the nameless 99 is dropped, so
  // the processor figure is (40.04 + 41.0) / 2 = 40.52, rounded to 40.5. The hottest chip sensor
  // is "PMU tp3s" at 47.26, giving 47.3; "PMU tcal" does not count although it reads 90. For
  // storage 33.33 wins over 35, so the figure is neither a mean nor a maximum.
  const Case cases[] = {
      {R"([{"product": "PMU tdie1", "celsius": 40.04}, {"product": "PMU tdie2", "celsius": 41.0},
          {"product": "PMU tcal", "celsius": 90}, {"product": "PMU tp3s", "celsius": 47.26},
          {"product": "PMU tdie3", "celsius": 150}, {"product": "PMU tdie4", "celsius": 0},
          {"celsius": 99}, {"product": "NAND CH0 temp", "celsius": 33.33},
          {"product": "NAND CH1 temp", "celsius": 35}, {"product": "gas gauge battery"}])",
       40.5, 47.3, 33.3},
      // No processor die sensor: only the hottest chip sensor.
      {R"([{"product": "PMU tp1", "celsius": 44}, {"product": "PMU tp2", "celsius": 46.0}])",
       std::nullopt, 46.0, std::nullopt},
      {R"([{"product": "battery", "celsius": 30}])", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    hid(c.services);
    SensorSources sources = open_sensor_sources();
    SensorData data = read_sensors(sources);
    EXPECT_EQ(data.cpu_temp, c.cpu_temp) << c.services;
    EXPECT_EQ(data.soc_max, c.soc_max) << c.services;
    EXPECT_EQ(data.ssd_temp, c.ssd_temp) << c.services;
    EXPECT_TRUE(data.fans.empty());
    // Only the HID variable is set, so the SMC and energy figures must be absent and not zero.
    EXPECT_FALSE(data.power.system || data.power.cpu || data.power.gpu);
  }
}

TEST_F(SensorsTest, FansAndPowerComeFromTheSmc) {
  // Six fans reported; the second one's speed is unreadable, the third has no limits.
  smc(R"([{"key": "FNum", "type": "ui8 ", "bytes": "06"},
          {"key": "F0Ac", "type": "flt ", "bytes": "9a591645"},
          {"key": "F0Mn", "type": "fpe2", "bytes": "1f40"},
          {"key": "F0Mx", "type": "fpe2", "bytes": "5dc0"},
          {"key": "F1Mn", "type": "fpe2", "bytes": "1f40"},
          {"key": "F2Ac", "type": "fpe2", "bytes": "1f42"},
          {"key": "F3Ac", "type": "ui16", "bytes": "0bb8"},
          {"key": "F4Ac", "type": "ui16", "bytes": "0bb8"},
          {"key": "PSTR", "type": "flt ", "bytes": "cdcc4c41"},
          {"key": "PHPC", "type": "sp78", "bytes": "0340"}])");
  SensorSources sources = open_sensor_sources();
  ASSERT_TRUE(sources.smc);
  SensorData data = read_sensors(sources);
  // The limit of four applies to fan numbers, before unreadable fans are dropped: fans 0 to 3 are
  // considered, fan 1 goes for want of "F1Ac", and fan 4 does not move up into the free place.
  ASSERT_EQ(data.fans.size(), 3u);
  EXPECT_EQ(data.fans[0].rpm, 2406);  // 2405.6
  // An "fpe2" value counts quarters: 1f40 is 8000, and 8000 / 4 = 2000.
  EXPECT_EQ(data.fans[0].min, 2000);
  EXPECT_EQ(data.fans[0].max, 6000);
  EXPECT_EQ(data.fans[1].rpm, 2001);  // 2000.5, half away from zero
  // A missing limit becomes 0 and does not cost the fan its entry.
  EXPECT_EQ(data.fans[1].min, 0);
  EXPECT_EQ(data.fans[2].rpm, 3000);
  EXPECT_EQ(data.power.system, 12.8);
  EXPECT_EQ(data.power.cpu, 3.3);  // 3.25, half away from zero
  EXPECT_EQ(data.power.gpu, std::nullopt);
}

// The counter holds a running total, so the first reading only sets the starting point. The 3333
// mJ added later are what the second one measures.
TEST_F(SensorsTest, GpuPowerNeedsTwoReadings) {
  energy(1000);
  SensorSources sources = open_sensor_sources();
  ASSERT_TRUE(sources.ioreport);
  EXPECT_EQ(read_sensors(sources).power.gpu, std::nullopt);
  clock_.advance(std::chrono::seconds(2));
  energy(1000 + 3333);
  EXPECT_EQ(read_sensors(sources).power.gpu, 1.67);  // 3.333 J over 2 s
  clock_.advance(std::chrono::seconds(2));           // no energy used: no channel, no figure
  EXPECT_EQ(read_sensors(sources).power.gpu, std::nullopt);
}

TEST_F(SensorsTest, ChannelValuesAreWattsOfKnownUnits) {
  auto channels = [&](int millijoules, int microjoules, int nanojoules, int joules) {
    fixture(
        "TAVLO_ENERGY_CHANNELS", "energy.json",
        nlohmann::json::array({{{"name", "CPU Energy"}, {"unit", " mJ "}, {"value", millijoules}},
                               {{"name", "CPU Energy"}, {"unit", "uJ"}, {"value", microjoules}},
                               {{"name", "DRAM"}, {"unit", "nJ"}, {"value", nanojoules}},
                               {{"name", "Joules"}, {"unit", "J"}, {"value", joules}},
                               {{"name", "Idle"}, {"unit", "mJ"}, {"value", 0}}})
            .dump());
  };
  // Opening alone takes no starting sample that yields figures; the first call does that, here
  // with all counters at zero.
  channels(0, 0, 0, 0);
  auto energy_source = load_ioreport();
  ASSERT_TRUE(energy_source);
  EXPECT_TRUE(ioreport_channel_values(*energy_source).empty());  // the first call
  clock_.advance(std::chrono::milliseconds(500));
  channels(1000, 500'000, 250'000'000, 7);
  auto watts = ioreport_channel_values(*energy_source);
  // Over half a second, 1000 mJ is 2 W and 500,000 uJ is 1 W, summed to 3 under the shared name;
  // 250,000,000 nJ gives 0.5 W. The spaces around " mJ " do no harm, while "J" is not a known unit
  // and "Idle" used nothing.
  EXPECT_EQ(watts, (std::map<std::string, double>{{"CPU Energy", 3.0}, {"DRAM", 0.5}}));

  // A sample that cannot be read keeps the previous one as the start of the next interval.
  fixture("TAVLO_ENERGY_CHANNELS", "energy.json", "[{}]");
  clock_.advance(std::chrono::milliseconds(500));
  EXPECT_TRUE(ioreport_channel_values(*energy_source).empty());
  // Only the first counter moves, from 1000 to 3000 mJ, so "DRAM" disappears from the result. Had
  // the unreadable sample replaced the stored one, this call would have had nothing to subtract
  // from.
  channels(3000, 500'000, 250'000'000, 7);
  // 2 J over the half second since the last sample that could be read.
  EXPECT_EQ(ioreport_channel_values(*energy_source),
            (std::map<std::string, double>{{"CPU Energy", 4.0}}));
}

// Besides ordinary keys the table holds cases the dump treats specially: "ACID" appears only with
// "smc-all", "F0Mn" is zero, and "Ts0S" has a type that gives no number. The last two are left out
// of both listings.
constexpr const char* kSmcTable = R"([
    {"key": "ACID", "type": "ui8 ", "bytes": "07"},
    {"key": "FNum", "type": "ui8 ", "bytes": "01"},
    {"key": "F0Ac", "type": "fpe2", "bytes": "1f41"},
    {"key": "F0Mn", "type": "fpe2", "bytes": "0000"},
    {"key": "PSTR", "type": "flt ", "bytes": "cdcc4c41"},
    {"key": "TC0P", "type": "sp78", "bytes": "2880"},
    {"key": "Ts0S", "type": "ch8*", "bytes": "41"}])";

TEST_F(SensorsTest, ProbeDumpsEverySource) {
  hid(R"([{"product": "PMU tdie2", "celsius": 41.26}, {"product": "PMU tdie1", "celsius": 39},
          {"product": "NAND CH0 temp", "celsius": 31.5}, {"product": "PMU off", "celsius": 0}])");
  smc(kSmcTable);
  energy(0);
  int64_t gpu_millijoules = 0;
  // Each pause adds one second and 1500 mJ together, so the rate is 1.5 W over whichever interval
  // a reading covers.
  auto pause = [&] {
    clock_.advance(std::chrono::seconds(1));
    energy(gpu_millijoules += 1500);
  };
  const std::string hid_lines =
      "HID temperature sensors: 3\n"
      "  NAND CH0 temp                  31.5 °C\n"
      "  PMU tdie1                      39.0 °C\n"
      "  PMU tdie2                      41.3 °C\n";
  // The combined reading rounds its own way: (41.26 + 39) / 2 = 40.13 becomes 40.1, and the fan's
  // 2000.25 becomes 2000. Its maximum is 0 because the table has no "F0Mx".
  const std::string ioreport_and_combined =
      "IOReport Energy Model, channels with energy: 1\n"
      "  GPU Energy                      1.500 W\n"
      "\n"
      "Combined: SensorData {\n"
      "  cpu_temp: 40.1\n"
      "  soc_max: 41.3\n"
      "  ssd_temp: 31.5\n"
      "  fans: [\n"
      "    Fan { rpm: 2000, min: 0, max: 0 }\n"
      "  ]\n"
      "  power: Power {\n"
      "    system: 12.8\n"
      "    cpu: absent\n"
      "    gpu: 1.5\n"
      "  }\n"
      "}\n";

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(run_probe({"probe"}, pause), 0);
  // The count is 8 for seven table entries because "#KEY", which holds the number of keys, is
  // counted too.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), hid_lines +
                                                          "SMC keys: 8\n"
                                                          "  FNum [ui8 ] = 1.00\n"
                                                          "  F0Ac [fpe2] = 2000.25\n"
                                                          "  PSTR [flt ] = 12.80\n"
                                                          "  TC0P [sp78] = 40.50\n" +
                                                          ioreport_and_combined);

  ::testing::internal::CaptureStdout();
  // The GPU counter carries on from the first run's total. That does not show, since only
  // differences within a run matter.
  EXPECT_EQ(run_probe({"probe", "smc-all"}, pause), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), hid_lines +
                                                          "SMC keys: 8\n"
                                                          "  #KEY [ui32] = 8.00\n"
                                                          "  ACID [ui8 ] = 7.00\n"
                                                          "  FNum [ui8 ] = 1.00\n"
                                                          "  F0Ac [fpe2] = 2000.25\n"
                                                          "  PSTR [flt ] = 12.80\n"
                                                          "  TC0P [sp78] = 40.50\n" +
                                                          ioreport_and_combined);
}

TEST_F(SensorsTest, ProbeReportsEverySourceUnavailableAndAnEmptyReading) {
  int pauses = 0;
  for (std::vector<std::string> args : {std::vector<std::string>{"probe"}, {"probe", "smc-all"}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_probe(args, [&] { ++pauses; }), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "HID: unavailable\n"
              "SMC: unavailable\n"
              "IOReport: unavailable\n"
              "\n"
              "Combined: SensorData {\n"
              "  cpu_temp: absent\n"
              "  soc_max: absent\n"
              "  ssd_temp: absent\n"
              "  fans: []\n"
              "  power: Power {\n"
              "    system: absent\n"
              "    cpu: absent\n"
              "    gpu: absent\n"
              "  }\n"
              "}\n");
  }
  // Two runs give two pauses, so with no energy source a run waits once, not twice.
  EXPECT_EQ(pauses, 2);
}

}  // namespace
}  // namespace tavlod::telemetry
