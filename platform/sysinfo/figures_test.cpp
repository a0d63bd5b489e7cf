/*
 * Checks the readers of figures.h against small copies of /proc and /sys written into a fixture
 * root. A test puts its files first, calls the reader and compares the values. Because the readers
 * keep nothing between calls, a test can add or rewrite files and call again, as the thermal test
 * does. Malformed lines sit among good ones to show that they are dropped without spoiling their
 * neighbours.
 */
#include "platform/sysinfo/figures.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include "platform/sysinfo/testing/fixture_root.h"

namespace platform::sysinfo {
namespace {

// The test framework builds a new object for each test, so files put by one test are not carried
// in `root_` to the next. Paths given to `put` are relative, without the leading slash.
class FiguresTest : public ::testing::Test {
 protected:
  void put(std::string_view path, std::string_view text) { root_.put(path, text); }

  testing::FixtureRoot root_;
};

// The root holds no files here, so this pins down what each reader returns on failure: nothing, an
// empty list, or level 0.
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
  // The "cpu" line adds up to 1000 over its first eight columns; counting the 7 in the ninth would
  // give 1007. For cpu0 the sum is 500, less 380 idle and 20 iowait, which leaves 100 busy.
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
  // Both heading lines lack a colon, eth0 has no blank after its colon, and "broken" has three
  // counters where nine are needed.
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
  // One field has a unit, one has none, and "Bad" has no number and must not appear in the map.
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
  // 12.5 and 0.75 have exact binary forms, so comparing for equality is sound.
  EXPECT_EQ(stall->some, 12.5);
  EXPECT_EQ(stall->full, 0.75);
}

TEST_F(FiguresTest, MountsWithEscapedBlanks) {
  // The doubled backslash puts a single one in the file, so the reader sees "\040".
  put("proc/self/mountinfo",
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 8:17 / /media/anna/My\\040Disk rw shared:2 - vfat /dev/sdb1 rw\n"
      "41 22 0:50 / /mnt/share rw shared:3 - nfs4 server:/export rw\n");
  // Unlike `user_volumes`, `mounts` does not filter by folder, so the root is found[0] and the
  // indexes follow the lines.
  auto found = mounts();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[1].path, "/media/anna/My Disk");
  EXPECT_EQ(found[2].device, "server:/export");
  EXPECT_EQ(found[2].type, "nfs4");
}

TEST_F(FiguresTest, UserVolumesAndWhichAreRemovable) {
  // /mnt/broken has enough fields but no "-", /mnt/cut has just two fields from the "-" on, and
  // the last line is a single field. None of the three may become a mount.
  put("proc/self/mountinfo",
      "22 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n"
      "23 22 259:3 / /home rw shared:2 - ext4 /dev/nvme0n1p3 rw\n"
      "40 22 8:17 / /media/anna/USB\\040STICK rw shared:3 - vfat /dev/sdb1 rw\n"
      "41 22 8:33 / /mnt/card rw - exfat /dev/sdc1 rw\n"  // no optional fields
      "42 22 8:49 / /mnt/data rw shared:4 - ext4 /dev/sdd1 rw\n"
      "43 22 0:60 / /mnt/share rw shared:5 - nfs4 nas:/export rw\n"
      "44 22 8:65 / /mnt/broken rw shared:6 ext4 /dev/sde1 rw\n"  // no separator
      "45 22 8:81 / /mnt/cut rw shared:7 - ext4\n"                // no source
      "/run/media/anna/x\n");
  // /sys/dev/block links each device number to its device; a partition's flag is on its disk.
  put("sys/devices/pci0/block/sdc/removable", "1\n");
  // Writing a file inside sdc1 also creates that folder, which must exist for the link to resolve.
  // It has no removable flag of its own, so the lookup has to go on to sdc.
  put("sys/devices/pci0/block/sdc/sdc1/partition", "1\n");
  put("sys/devices/pci0/block/sdd/removable", "0\n");
  put("sys/devices/pci0/block/sdd/sdd1/partition", "1\n");
  // A link can be created only in a folder that exists.
  std::filesystem::create_directories(root_.path("sys/dev/block"));
  // The target is relative to the folder of the link: from sys/dev/block, two steps up lead to
  // sys.
  std::filesystem::create_directory_symlink("../../devices/pci0/block/sdc/sdc1",
                                            root_.path("sys/dev/block/8:33"));
  std::filesystem::create_directory_symlink("../../devices/pci0/block/sdd/sdd1",
                                            root_.path("sys/dev/block/8:49"));

  struct Expected {
    const char* path;
    const char* device;
    const char* number;
    bool removable;
  };
  // Rows stand in the order of the mount table, because the loop below compares by index.
  const Expected expected[] = {
      {"/", "/dev/nvme0n1p2", "259:2", false},
      {"/media/anna/USB STICK", "/dev/sdb1", "8:17", true},  // plugged in, no /sys entry needed
      {"/mnt/card", "/dev/sdc1", "8:33", true},              // flagged on its disk
      {"/mnt/data", "/dev/sdd1", "8:49", false},
      {"/mnt/share", "nas:/export", "0:60", false},  // no block device
  };
  auto volumes = user_volumes();
  // A fatal check, since the loop would read past `expected` if there were more volumes than rows.
  ASSERT_EQ(volumes.size(), std::size(expected));
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    EXPECT_EQ(volumes[i].path, expected[i].path);
    EXPECT_EQ(volumes[i].device, expected[i].device) << expected[i].path;
    EXPECT_EQ(volumes[i].number, expected[i].number) << expected[i].path;
    EXPECT_EQ(is_removable(volumes[i]), expected[i].removable) << expected[i].path;
  }
  // Six lines parse and five of them are user volumes.
  EXPECT_EQ(mounts().size(), volumes.size() + 1);  // and /home, which is no user volume

  // "/" is outside the volume folders although `user_volumes` lists it; that function accepts the
  // root by a test of its own.
  for (auto [path, inside] : {std::pair{"/media/anna/x", true},
                              {"/run/media/anna/x", true},
                              {"/mnt/x", true},
                              {"/mnt", false},
                              {"/", false},
                              {"/home/anna/media/x", false},
                              {"/mediaeval/x", false}}) {
    EXPECT_EQ(in_volume_folder(path), inside) << path;
  }
}

TEST_F(FiguresTest, GpuLoadOfTheFirstCardThatReportsOne) {
  // card0 has a device folder but no load figure, so the search must go on to card1 instead of
  // giving up.
  put("sys/class/drm/card0/device/vendor", "0x8086\n");  // reports none
  put("sys/class/drm/card1/device/gpu_busy_percent", "37\n");
  EXPECT_EQ(gpu_busy_percent(), 37);
}

TEST_F(FiguresTest, ThermalLevelFromTheHottestTripReached) {
  // Writes one zone: its temperature and, for each trip, the pair of "_type" and "_temp" files
  // that the reader joins by their common stem.
  auto zone = [&](int n, int temperature, std::vector<std::pair<const char*, int>> trips) {
    std::string folder = "sys/class/thermal/thermal_zone" + std::to_string(n);
    put(folder + "/temp", std::to_string(temperature) + "\n");
    for (std::size_t i = 0; i < trips.size(); ++i) {
      std::string stem = folder + "/trip_point_" + std::to_string(i);
      put(stem + "_type", std::string(trips[i].first) + "\n");
      put(stem + "_temp", std::to_string(trips[i].second) + "\n");
    }
  };
  // 45000 is below the lowest trip, 50000.
  zone(0, 45000, {{"active", 50000}, {"passive", 90000}, {"critical", 105000}});
  EXPECT_EQ(thermal_level(), 0);
  // The zones add up from here on: zone 0 stays at level 0, so the 1 comes from zone 1 passing its
  // active trip.
  zone(1, 55000, {{"active", 50000}, {"passive", 95000}});
  EXPECT_EQ(thermal_level(), 1);
  // 96000 passes the passive trip at 95000. If the critical trip of 0 counted, the level would be
  // 3.
  zone(2, 96000, {{"passive", 95000}, {"critical", 0}});  // a trip of 0 is switched off
  EXPECT_EQ(thermal_level(), 2);
  // Zone 0 is written again, now above its three trips, and the critical one wins over the active
  // and passive ones.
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
  // Names sort by byte, so "BAT0" comes before "hid-...".
  EXPECT_EQ(batteries[0].name, "BAT0");
  EXPECT_EQ(batteries[0].percent, 81);
  EXPECT_TRUE(batteries[0].charging);
  EXPECT_EQ(batteries[0].model, "5B10W13930");
  // The name lacks the "hid-" and "-battery" ends, so no address is taken from it.
  EXPECT_EQ(batteries[0].address, "");
  EXPECT_EQ(batteries[1].percent, 12);
  EXPECT_FALSE(batteries[1].charging);
  EXPECT_EQ(batteries[1].address, "aa-bb-cc-00-11-22");
}

}  // namespace
}  // namespace platform::sysinfo
