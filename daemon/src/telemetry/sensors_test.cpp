#include "daemon/src/telemetry/sensors.h"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tavlod::telemetry {
namespace {

TEST(SensorData, SerializesWithAbsentFiguresAsNull) {
  EXPECT_EQ(SensorData{}.serialize().dump(),
            R"({"power":{"system":null,"cpu":null,"gpu":null},"cpuTemp":null,"socMax":null,)"
            R"("ssdTemp":null,"fans":[]})");

  SensorData data;
  data.cpu_temp = 51.5;
  data.soc_max = NAN;
  data.ssd_temp = 38.0;
  data.fans = {{1200, 1000, 5000}};
  data.power.system = 12.3;
  data.power.gpu = 0.25;
  EXPECT_EQ(data.serialize().dump(),
            R"({"power":{"system":12.3,"cpu":null,"gpu":0.25},"cpuTemp":51.5,"socMax":null,)"
            R"("ssdTemp":38.0,"fans":[{"rpm":1200.0,"min":1000.0,"max":5000.0}]})");
}

TEST(Probe, ReportsEverySourceUnavailableAndAnEmptyReading) {
  for (std::vector<std::string> args : {std::vector<std::string>{"probe"}, {"probe", "smc-all"}}) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(run_probe(args), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "HID: unavailable\n"
              "SMC: unavailable\n"
              "IOReport: unavailable\n"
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
}

}  // namespace
}  // namespace tavlod::telemetry
