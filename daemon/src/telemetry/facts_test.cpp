/*
 * Tests the machine figures against a fake file tree and against invented mounts. The fixture
 * supplies proc and sys files, and a test may rewrite one between calls because the figures are
 * read again each time. The disk test needs no files, since it passes in its own mount list and
 * measuring function.
 */
#include "daemon/src/telemetry/facts.h"

#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sysinfo/testing/fixture_root.h"

namespace tavlod::telemetry {
namespace {

using platform::sysinfo::Mount;
using platform::sysinfo::VolumeSpace;

class FactsTest : public ::testing::Test {
 protected:
  void put(std::string_view path, std::string_view text) { root_.put(path, text); }

  platform::sysinfo::testing::FixtureRoot root_;
};

TEST_F(FactsTest, MemoryFiguresAndPressure) {
  // Nothing has been put in the tree yet, so every figure falls back to zero and the pressure to
  // normal.
  EXPECT_EQ(memory_stats().serialize().dump(),
            R"({"total":0.0,"used":0.0,"compressed":0.0,"wired":0.0,"swapUsed":0.0,)"
            R"("pressure":"normal"})");

  put("proc/meminfo",
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 600 kB\nSwapTotal: 200 kB\n"
      "SwapFree: 50 kB\nZswap: 30 kB\nUnevictable: 1 kB\nSUnreclaim: 2 kB\nKernelStack: 3 kB\n"
      "PageTables: 4 kB\n");
  // The file counts in units of 1024 bytes. Used is 1000 - 600 = 400, wired is 1 + 2 + 3 + 4 = 10
  // and swap is 200 - 50 = 150.
  MemoryStats stats = memory_stats();
  EXPECT_EQ(stats.total, 1000 * 1024);
  EXPECT_EQ(stats.used, 400 * 1024);
  EXPECT_EQ(stats.compressed, 30 * 1024);
  EXPECT_EQ(stats.wired, 10 * 1024);
  EXPECT_EQ(stats.swap_used, 150 * 1024);

  // Without MemAvailable (kernels before 3.14), free memory and the caches count as available.
  put("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 250 kB\n");
  EXPECT_EQ(memory_stats().used, 600 * 1024);

  struct Case {
    const char* pressure_file;
    const char* pressure;
  };
  // The limit of 10 is inclusive: 9.99 stays normal and 10.00 warns. In the third case both limits
  // are passed and critical wins. Unreadable text counts as no pressure.
  for (const Case& c :
       {Case{"some avg10=9.99 avg60=0 avg300=0 total=0\nfull avg10=0.00\n", "normal"},
        Case{"some avg10=10.00 avg60=0 avg300=0 total=0\nfull avg10=9.00\n", "warning"},
        Case{"some avg10=40.00 avg60=0 avg300=0 total=0\nfull avg10=10.00\n", "critical"},
        Case{"garbage\n", "normal"}}) {
    put("proc/pressure/memory", c.pressure_file);
    EXPECT_EQ(memory_stats().pressure, c.pressure) << c.pressure_file;
  }
}

TEST(ListDisks, StartupVolumeFirstThenOtherLocalDisks) {
  // The share, the second root mount and /home do have sizes here, so their absence from the
  // result is due to the filters and not to a failed measurement.
  const std::map<std::string, VolumeSpace> spaces = {
      {"/", {500e9, 120e9}},        {"/media/anna/USB STICK", {32e9, 30e9}},
      {"/mnt/share", {2e12, 1e12}}, {"/mnt/root-again", {500e9, 120e9}},
      {"/home", {400e9, 100e9}},
  };
  auto space = [&](const std::string& path) -> std::optional<VolumeSpace> {
    auto found = spaces.find(path);
    if (found == spaces.end()) return std::nullopt;
    return found->second;
  };
  const std::vector<Mount> mounts = {
      {"/dev/nvme0n1p2", "/", "ext4"},
      {"/dev/nvme0n1p3", "/home", "ext4"},             // not where disks are mounted
      {"/dev/sdb1", "/media/anna/USB STICK", "vfat"},  // a USB disk
      {"/dev/sdb1", "/media/anna/USB STICK", "vfat"},  // mounted over itself
      {"nas:/export", "/mnt/share", "nfs4"},           // a network share
      {"/dev/nvme0n1p2", "/mnt/root-again", "ext4"},   // the start-up volume again
      {"/dev/sdc1", "/run/media/anna/gone", "exfat"},  // cannot be measured
  };
  auto disks = list_disks(mounts, space);
  ASSERT_EQ(disks.size(), 2u);
  EXPECT_EQ(disks[0].serialize().dump(),
            R"({"name":"Macintosh HD","total":500000000000.0,"free":120000000000.0})");
  EXPECT_EQ(disks[1].name, "USB STICK");
  EXPECT_EQ(disks[1].free, 30e9);

  // With no measurement even for "/", the list is empty although mounts were given.
  EXPECT_TRUE(list_disks(mounts, [](const std::string&) { return std::nullopt; }).empty());
}

TEST_F(FactsTest, GpuLoadAndThermalState) {
  EXPECT_EQ(gpu_utilization(), std::nullopt);
  put("sys/class/drm/card0/device/gpu_busy_percent", "37\n");
  EXPECT_EQ(gpu_utilization(), 0.37);

  EXPECT_EQ(thermal_state(), "nominal");
  // Temperatures are in thousandths of a degree, so 97 degrees lies above the passive trip point
  // of 95, which makes the state serious.
  put("sys/class/thermal/thermal_zone0/temp", "97000\n");
  put("sys/class/thermal/thermal_zone0/trip_point_0_type", "passive\n");
  put("sys/class/thermal/thermal_zone0/trip_point_0_temp", "95000\n");
  EXPECT_EQ(thermal_state(), "serious");
}

}  // namespace
}  // namespace tavlod::telemetry
