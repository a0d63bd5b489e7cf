/*
 * Checks both sensor interfaces against two kinds of source: JSON fixtures named by environment
 * variables, and a fake /sys tree holding hwmon, thermal and powercap files. Each test writes its
 * files first, then opens the source, because opening returns null when nothing is found. Several
 * tests then rewrite a file and query the same object again, which proves that readings are not
 * kept from the time of opening. Energy tests take two samples around such a rewrite and compare
 * their difference.
 */
#include "platform/sensors/sensors.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "platform/sysinfo/testing/fixture_root.h"

namespace platform::sensors {
namespace {

// A fixture tree shaped like the machine's /sys, as the system root.
class SensorsTest : public ::testing::Test {
 protected:
  // Environment variables belong to the whole process, so one left set here would still be seen by
  // the tests that run after it and expect the /sys tree to be used.
  void TearDown() override {
    ::unsetenv("TAVLO_HID_SENSORS");
    ::unsetenv("TAVLO_ENERGY_CHANNELS");
  }
  void put(std::string_view path, std::string_view text) { root_.put(path, text); }
  std::string path(std::string_view relative) const { return root_.path(relative); }

  // GoogleTest builds a new fixture object for each test, so every test has its own root object
  // and writes its own files through it.
  sysinfo::testing::FixtureRoot root_;
};

TEST_F(SensorsTest, NothingOpensOnAMachineWithoutSensors) {
  // Near misses: a cooling device is not a thermal zone, and this powercap folder has neither a
  // zone name nor an energy counter.
  put("sys/class/thermal/cooling_device0/type", "Processor\n");
  put("sys/class/powercap/intel-rapl/enabled", "1\n");
  EXPECT_EQ(TemperatureSensors::open(), nullptr);
  EXPECT_EQ(EnergyCounters::open(), nullptr);

  // A fixture named but missing does not open either: no source pretends to be there.
  ::setenv("TAVLO_HID_SENSORS", path("hid.json").c_str(), 1);
  ::setenv("TAVLO_ENERGY_CHANNELS", path("energy.json").c_str(), 1);
  EXPECT_EQ(TemperatureSensors::open(), nullptr);
  EXPECT_EQ(EnergyCounters::open(), nullptr);
}

TEST_F(SensorsTest, FixturesAreReadAnewEachTime) {
  // The second entry has no product and the third no temperature. Both must still be listed, with
  // the absent field empty, so positions match the file. The 30 is an integer on purpose: any JSON
  // number counts as a temperature.
  put("hid.json",
      R"([{"product": "PMU tdie1", "celsius": 41.5}, {"celsius": 30}, {"product": "X"}])");
  ::setenv("TAVLO_HID_SENSORS", path("hid.json").c_str(), 1);
  auto temperatures = TemperatureSensors::open();
  ASSERT_NE(temperatures, nullptr);
  auto services = temperatures->services();
  ASSERT_EQ(services.size(), 3u);
  EXPECT_EQ(services[0].product, "PMU tdie1");
  EXPECT_EQ(services[0].celsius, 41.5);
  EXPECT_EQ(services[1].product, std::nullopt);
  EXPECT_EQ(services[2].celsius, std::nullopt);
  // The object opened above must show the new contents without being opened again.
  put("hid.json", R"([{"product": "NAND CH0 temp", "celsius": 35}])");
  EXPECT_EQ(temperatures->services().at(0).product, "NAND CH0 temp");

  put("energy.json", R"([{"name": "GPU Energy", "unit": "mJ", "value": 100}])");
  ::setenv("TAVLO_ENERGY_CHANNELS", path("energy.json").c_str(), 1);
  auto energy = EnergyCounters::open();
  ASSERT_NE(energy, nullptr);
  auto first = energy->sample();
  put("energy.json", R"([{"name": "GPU Energy", "unit": "mJ", "value": 350}])");
  auto second = energy->sample();
  ASSERT_TRUE(first && second);
  auto delta = energy->delta(*first, *second);
  ASSERT_TRUE(delta);
  EXPECT_EQ(delta->at(0).value, 250);
  EXPECT_EQ(delta->at(0).unit, "mJ");
  // With its value gone the channel is malformed, and that makes the whole sample nothing, not a
  // sample with no channels.
  put("energy.json", R"([{"name": "GPU Energy", "unit": "mJ"}])");
  EXPECT_EQ(energy->sample(), std::nullopt);
}

// Expected names carry a family prefix chosen from the chip or zone: "PMU tdie" for coretemp and
// x86_pkg_temp, "NAND" for nvme, none for acpitz. Chip and label follow, or the input's own name,
// such as "temp1", where no label exists. Raw values are thousandths of a degree, so 36850 becomes
// 36.85.
TEST_F(SensorsTest, NamesMachineTemperaturesInTheMacFamilies) {
  put("sys/class/hwmon/hwmon0/name", "coretemp\n");
  put("sys/class/hwmon/hwmon0/temp1_label", "Package id 0\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "52000\n");
  put("sys/class/hwmon/hwmon0/temp2_label", "Core 0\n");
  put("sys/class/hwmon/hwmon0/temp2_input", "50500\n");
  put("sys/class/hwmon/hwmon1/name", "nvme\n");
  put("sys/class/hwmon/hwmon1/temp1_label", "Composite\n");
  put("sys/class/hwmon/hwmon1/temp1_input", "36850\n");
  put("sys/class/hwmon/hwmon2/name", "acpitz\n");
  put("sys/class/hwmon/hwmon2/temp1_input", "27800\n");
  // acpitz is a hwmon chip already; the processor package zone is not.
  put("sys/class/thermal/thermal_zone0/type", "acpitz\n");
  put("sys/class/thermal/thermal_zone0/temp", "27800\n");
  put("sys/class/thermal/thermal_zone1/type", "x86_pkg_temp\n");
  put("sys/class/thermal/thermal_zone1/temp", "53000\n");
  // This zone has a type but no temp file; it is expected in the list with an empty temperature.
  put("sys/class/thermal/thermal_zone2/type", "iwlwifi_1\n");

  auto temperatures = TemperatureSensors::open();
  ASSERT_NE(temperatures, nullptr);
  std::vector<std::pair<std::string, std::optional<double>>> seen;
  for (const auto& service : temperatures->services()) {
    seen.emplace_back(service.product.value_or("?"), service.celsius);
  }
  using Seen = std::pair<std::string, std::optional<double>>;
  // The order is part of the check: hwmon inputs by chip and number, then the thermal zones that
  // no chip already covers.
  EXPECT_EQ(seen, (std::vector<Seen>{{"PMU tdie coretemp Package id 0", 52.0},
                                     {"PMU tdie coretemp Core 0", 50.5},
                                     {"NAND nvme Composite", 36.85},
                                     {"acpitz temp1", 27.8},
                                     {"PMU tdie x86_pkg_temp", 53.0},
                                     {"iwlwifi_1", std::nullopt}}));
}

TEST_F(SensorsTest, MachineTemperaturesAreReadAnewEachTime) {
  put("sys/class/hwmon/hwmon0/name", "k10temp\n");
  put("sys/class/hwmon/hwmon0/temp1_label", "Tctl\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  put("sys/class/thermal/thermal_zone0/type", "soc_thermal\n");
  put("sys/class/thermal/thermal_zone0/temp", "40000\n");
  auto temperatures = TemperatureSensors::open();
  ASSERT_NE(temperatures, nullptr);
  ASSERT_EQ(temperatures->services().size(), 2u);

  put("sys/class/hwmon/hwmon0/temp1_input", "61250\n");
  // Unparsable text must empty the temperature but keep the service, so the list still has two
  // entries.
  put("sys/class/thermal/thermal_zone0/temp", "not a number\n");
  auto services = temperatures->services();
  ASSERT_EQ(services.size(), 2u);
  EXPECT_EQ(services[0].product, "PMU tdie k10temp Tctl");
  EXPECT_EQ(services[0].celsius, 61.25);
  EXPECT_EQ(services[1].product, "PMU soc_thermal");
  EXPECT_EQ(services[1].celsius, std::nullopt);
}

TEST_F(SensorsTest, RaplZonesAreEnergyChannelsThatWrap) {
  put("sys/class/powercap/intel-rapl:0/name", "package-0\n");
  put("sys/class/powercap/intel-rapl:0/energy_uj", "1000\n");
  put("sys/class/powercap/intel-rapl:0/max_energy_range_uj", "262143328850\n");
  put("sys/class/powercap/intel-rapl:0:0/name", "core\n");
  // This counter starts 850 below its range of 262143328850 and later reads 150. The growth across
  // the wrap is 850 + 150 = 1000, where plain subtraction would give a large negative number.
  put("sys/class/powercap/intel-rapl:0:0/energy_uj", "262143328000\n");
  put("sys/class/powercap/intel-rapl:0:0/max_energy_range_uj", "262143328850\n");
  // No range file exists for this zone. Its counter only rises in the test, so 400500 - 500 =
  // 400000 needs no wrap handling.
  put("sys/class/powercap/intel-rapl:0:1/name", "uncore\n");
  put("sys/class/powercap/intel-rapl:0:1/energy_uj", "500\n");
  // Its counter only root may read: left out.
  put("sys/class/powercap/intel-rapl:1/name", "psys\n");

  auto energy = EnergyCounters::open();
  ASSERT_NE(energy, nullptr);
  auto first = energy->sample();
  put("sys/class/powercap/intel-rapl:0/energy_uj", "3001000\n");
  put("sys/class/powercap/intel-rapl:0:0/energy_uj", "150\n");  // wrapped
  put("sys/class/powercap/intel-rapl:0:1/energy_uj", "400500\n");
  auto second = energy->sample();
  ASSERT_TRUE(first && second);
  auto delta = energy->delta(*first, *second);
  ASSERT_TRUE(delta);
  std::vector<std::tuple<std::string, std::string, int64_t>> seen;
  for (const auto& channel : *delta) seen.emplace_back(channel.name, channel.unit, channel.value);
  using Seen = std::tuple<std::string, std::string, int64_t>;
  // The zones "core" and "uncore" come back as "CPU Energy" and "GPU Energy", while "package-0"
  // keeps its own name.
  EXPECT_EQ(seen, (std::vector<Seen>{{"package-0", "uJ", 3000000},
                                     {"CPU Energy", "uJ", 1000},
                                     {"GPU Energy", "uJ", 400000}}));
}

}  // namespace
}  // namespace platform::sensors
