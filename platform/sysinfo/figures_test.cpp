#include "platform/sysinfo/figures.h"

#include <gtest/gtest.h>

#include "platform/sysinfo/testing/fixture_root.h"

namespace platform::sysinfo {
namespace {

class FiguresTest : public ::testing::Test {
 protected:
  void put(std::string_view path, std::string_view text) { root_.put(path, text); }

  testing::FixtureRoot root_;
};

TEST_F(FiguresTest, NothingWithoutTheFiles) {
  EXPECT_EQ(processor_times(), std::nullopt);
  EXPECT_TRUE(interface_bytes().empty());
  EXPECT_TRUE(meminfo().empty());
  EXPECT_EQ(memory_stall(), std::nullopt);
  EXPECT_TRUE(mounts().empty());
  EXPECT_EQ(gpu_busy_percent(), std::nullopt);
  EXPECT_EQ(thermal_level(), 0);
  EXPECT_TRUE(power_supply_batteries().empty());
}

TEST_F(FiguresTest, ProcessorTicksCountIdleAndIoWaitAsNotBusy) {
  put("proc/stat",
      "cpu  100 5 50 800 40 3 2 0 7 0\n"
      "cpu0 60 5 30 380 20 3 2 0 7 0\n"
      "cpu1 40 0 20 420 20 0 0 0 0 0\n"
      "intr 12345 0 0\n"
      "btime 1700000000\n");
  auto times = processor_times();
  ASSERT_TRUE(times);
  EXPECT_EQ(times->all.total, 1000u);  // guest time is inside user time already
  EXPECT_EQ(times->all.busy, 160u);
  ASSERT_EQ(times->each.size(), 2u);
  EXPECT_EQ(times->each[0].busy, 100u);
  EXPECT_EQ(times->each[1].total, 500u);
}

TEST_F(FiguresTest, InterfaceBytesFromNetDev) {
  put("proc/net/dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo: 9000 90 0 0 0 0 0 0 9000 90 0 0 0 0 0 0\n"
      "  eth0:123456789 1000 0 0 0 0 0 0 987654 900 0 0 0 0 0 0\n"
      "broken: 1 2 3\n");
  auto interfaces = interface_bytes();
  ASSERT_EQ(interfaces.size(), 2u);
  EXPECT_EQ(interfaces[1].name, "eth0");
  EXPECT_EQ(interfaces[1].received, 123456789u);
  EXPECT_EQ(interfaces[1].sent, 987654u);
}

TEST_F(FiguresTest, MemoryFieldsAndStall) {
  put("proc/meminfo", "MemTotal:       16318480 kB\nHugePages_Total:       0\nBad:\n");
  auto fields = meminfo();
  EXPECT_EQ(fields["MemTotal"], 16318480ull * 1024);
  EXPECT_EQ(fields["HugePages_Total"], 0u);
  EXPECT_FALSE(fields.contains("Bad"));

  put("proc/pressure/memory",
      "some avg10=12.50 avg60=3.00 avg300=1.00 total=1234\n"
      "full avg10=0.75 avg60=0.10 avg300=0.00 total=99\n");
  auto stall = memory_stall();
  ASSERT_TRUE(stall);
  EXPECT_EQ(stall->some, 12.5);
  EXPECT_EQ(stall->full, 0.75);
}

TEST_F(FiguresTest, MountsWithEscapedBlanks) {
  put("proc/self/mounts",
      "/dev/sda1 / ext4 rw,relatime 0 0\n"
      "/dev/sdb1 /media/anna/My\\040Disk vfat rw 0 0\n"
      "server:/export /mnt/share nfs4 rw 0 0\n");
  auto found = mounts();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].path, "/media/anna/My Disk");
  EXPECT_EQ(found[2].device, "server:/export");
  EXPECT_EQ(found[2].type, "nfs4");
}

TEST_F(FiguresTest, GpuLoadOfTheFirstCardThatReportsOne) {
  put("sys/class/drm/card0/device/vendor", "0x8086\n");  // reports none
  put("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
  EXPECT_EQ(gpu_busy_percent(), 37);
}

TEST_F(FiguresTest, ThermalLevelFromTheHottestTripReached) {
  auto zone = [&](int n, int temperature, std::vector<std::pair<const char*, int>> trips) {
    std::string folder = "sys/class/thermal/thermal_zone" + std::to_string(n);
    put(folder + "/temp", std::to_string(temperature) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
      std::string stem = folder + "/trip_point_" + std::to_string(i);
      put(stem + "_type", std::string(trips[i].first) + "\n");
      put(stem + "_temp", std::to_string(trips[i].second) + "\n");
    }
  };
  zone(0, 45000, {{"active", 50000}, {"passive", 90000}, {"critical", 105000}});
  EXPECT_EQ(thermal_level(), 0);
  zone(1, 55000, {{"active", 50000}, {"passive", 95000}});
  EXPECT_EQ(thermal_level(), 1);
  zone(2, 96000, {{"passive", 95000}, {"critical", 0}});  // a trip of 0 is switched off
  EXPECT_EQ(thermal_level(), 2);
  zone(0, 106000, {{"active", 50000}, {"passive", 90000}, {"critical", 105000}});
  EXPECT_EQ(thermal_level(), 3);
}

TEST_F(FiguresTest, BatteriesOfTheMachineAndOfWirelessDevices) {
  put("sys/class/power_supply/AC/type", "Mains\n");
  put("sys/class/power_supply/AC/online", "1\n");
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/BAT0/capacity", "81\n");
  put("sys/class/power_supply/BAT0/status", "Charging\n");
  put("sys/class/power_supply/BAT0/model_name", "5B10W13930\n");
  put("sys/class/power_supply/BAT1/type", "Battery\n");  // no capacity: not shown
  put("sys/class/power_supply/hid-AA:BB:CC:00:11:22-battery/type", "Battery\n");
  put("sys/class/power_supply/hid-AA:BB:CC:00:11:22-battery/capacity", "12\n");
  put("sys/class/power_supply/hid-AA:BB:CC:00:11:22-battery/status", "Discharging\n");

  auto batteries = power_supply_batteries();
  ASSERT_EQ(batteries.size(), 2u);
  EXPECT_EQ(batteries[0].name, "BAT0");
  EXPECT_EQ(batteries[0].percent, 81);
  EXPECT_TRUE(batteries[0].charging);
  EXPECT_EQ(batteries[0].model, "5B10W13930");
  EXPECT_EQ(batteries[0].address, "");
  EXPECT_EQ(batteries[1].percent, 12);
  EXPECT_FALSE(batteries[1].charging);
  EXPECT_EQ(batteries[1].address, "aa-bb-cc-00-11-22");
}

}  // namespace
}  // namespace platform::sysinfo
