/*
 * Checks how accessory batteries are gathered from three sources: the Bluetooth report, the device
 * registry dump and the power supply folders. The parsers are tested first on fixed texts, and the
 * merged list is then compared as a whole, because its order and the choice between sources matter
 * as much as the values. The last tests call list_batteries with fake command-line tools and a
 * hand-moved clock, so the 30-second cache can be tested without waiting. Both fixtures reuse the
 * same addresses, and this overlap is what exercises the merging.
 */
#include "daemon/src/telemetry/batteries.h"

#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "platform/sysinfo/testing/fixture_root.h"
#include "tests/support/temp_home.h"

namespace tavlod::telemetry {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using tavlo::testing::readText;
using tavlo::testing::writeText;

// The level must fit a uint8_t, so 255 passes and 256 gives nothing. The percent sign may be
// missing or doubled, but a space before it makes the text unreadable, as does a minus sign.
TEST(BatteryLevel, ReadsDigitsBeforeThePercentSigns) {
  struct Case {
    const char* text;
    std::optional<uint8_t> level;
  };
  for (const auto& c : std::vector<Case>{{"80%", 80},
                                         {"80 %", std::nullopt},
                                         {"80%%", 80},
                                         {"+7%", 7},
                                         {"255", 255},
                                         {"256%", std::nullopt},
                                         {"%", std::nullopt},
                                         {"", std::nullopt},
                                         {"-1%", std::nullopt},
                                         {"8 0", std::nullopt}}) {
    EXPECT_EQ(parse_level(c.text), c.level) << c.text;
  }
}

// A Bluetooth report of six connected devices, five with levels.
constexpr const char* kReport = R"({"SPBluetoothDataType": [{"device_connected": [
  {"Anna’s AirPods Pro": {"device_address": "AA:BB:CC:DD:EE:01", "device_minorType": "Headphones",
    "device_batteryLevelLeft": "80%", "device_batteryLevelRight": "65%",
    "device_batteryLevelCase": "100%"}},
  {"Charging Case": {"device_address": "AA:BB:CC:DD:EE:02", "device_minorType": "Speaker",
    "device_batteryLevelCase": "40%"}},
  {"Anna's Keyboard": {"device_address": "AA:BB:CC:DD:EE:03", "device_vendorID": "0x004C",
    "device_minorType": "Keyboard", "device_batteryLevelMain": "12%"},
   "Anna's K380": {"device_address": "AA:BB:CC:DD:EE:04", "device_vendorID": "0x046D",
    "device_minorType": "Keyboard", "device_batteryLevelMain": "90%"}},
  {"Pad": {"device_address": "AA:BB:CC:DD:EE:05", "device_minorType": "Gamepad"}},
  {"Bob's ": {"device_minorType": "Toaster", "device_batteryLevelMain": "50 %"}},
  "not an object"
]}]})";

TEST(BluetoothReport, NamesKindsAndLevelsOfConnectedDevices) {
  auto report = read_bluetooth_report(kReport);
  // Four of the six devices count as batteries: the pad states no level, and "50 %" has a space
  // that the level parser refuses.
  ASSERT_EQ(report.batteries.size(), 4u);
  // The single percent is 65, the lowest of the parts 80, 65 and 100. The typographic apostrophe
  // in the owner's name is stripped like a plain one.
  auto buds = serialize_battery(report.batteries[0]);
  EXPECT_EQ(
      buds.dump(),
      R"({"id":"aa-bb-cc-dd-ee-01","name":"AirPods Pro","kind":"headphones","percent":65,)"
      R"("charging":false,"parts":[{"name":"Left","percent":80},{"name":"Right","percent":65},)"
      R"({"name":"Case","percent":100}]})");
  EXPECT_EQ(report.batteries[1].percent, 40);  // only the case is known
  // The report calls this device a Speaker, yet it must come out as headphones.
  EXPECT_EQ(report.batteries[1].kind, "headphones");
  // Without the owner's name only "Keyboard" would be left, and this entry becomes "Magic
  // Keyboard". The other keyboard, which has a different vendor number, keeps its model name K380.
  // Both sit in one object of the report, so an object may hold several devices.
  EXPECT_EQ(report.batteries[2].name, "Magic Keyboard");
  EXPECT_EQ(report.batteries[3].name, "K380");
  EXPECT_EQ(serialize_battery(report.batteries[3]).dump(),
            R"({"id":"aa-bb-cc-dd-ee-04","name":"K380","kind":"keyboard","percent":90,)"
            R"("charging":false})");

  // The known list also keeps devices without a readable level, so a battery found elsewhere can
  // borrow their name and kind. Addresses are rewritten to lower case with dashes, the form the
  // registry entries are compared in.
  ASSERT_EQ(report.known.size(), 6u);
  EXPECT_EQ(report.known[4].address, "aa-bb-cc-dd-ee-05");
  EXPECT_EQ(report.known[4].kind, "controller");
  EXPECT_EQ(report.known[5].name, "Bob's ");  // nothing follows the owner's name
  EXPECT_EQ(report.known[5].kind, "other");

  // Empty text, a wrong outer type, an empty list and an object in place of the device list must
  // all give an empty result instead of an exception.
  for (const char* broken : {"", "[]", R"({"SPBluetoothDataType": []})",
                             R"({"SPBluetoothDataType": [{"device_connected": {}}]})"}) {
    EXPECT_TRUE(read_bluetooth_report(broken).known.empty()) << broken;
  }
}

// Five entries, each begun by a "+-o" line. They cover a device the report also has, Windows line
// ends with an upper-case address, missing status flags, a repeated address and a percentage that
// is not a number.
constexpr const char* kRegistry =
    "+-o AppleDeviceManagementHIDEventService  <class AppleDeviceManagementHIDEventService>\n"
    "    {\n"
    "      \"BatteryPercent\" = 12\n"
    "      \"DeviceAddress\" = \"aa-bb-cc-dd-ee-03\"\n"
    "      \"BatteryStatusFlags\" = 3\n"
    "    }\n"
    "+-o Pad  <class X>\r\n"
    "      \"BatteryPercent\" = 30\r\n"
    "      \"DeviceAddress\" = \"AA-BB-CC-DD-EE-05\"\r\n"
    "      \"BatteryStatusFlags\" = 2\r\n"
    "+-o Mouse  <class X>\n"
    "      \"BatteryPercent\" = 65\n"
    "      \"DeviceAddress\" = \"aa-bb-cc-dd-ee-09\"\n"
    "+-o Again  <class X>\n"
    "      \"BatteryPercent\" = 5\n"
    "      \"DeviceAddress\" = \"aa-bb-cc-dd-ee-09\"\n"
    "+-o NoPercent  <class X>\n"
    "      \"BatteryPercent\" = many\n";

TEST(BatteryList, AddsRegistryEntriesTheReportDidNotGive) {
  auto registry = read_registry_entries(kRegistry);
  // The entry whose percentage is "many" is dropped. The repeated address is still present here,
  // since duplicates are resolved in the merge.
  ASSERT_EQ(registry.size(), 4u);
  // Flags 3 and 2 both contain the value 2 and mean charging; the mouse has no flags line and
  // counts as not charging.
  EXPECT_TRUE(registry[0].charging);  // bit 2 of the flags
  EXPECT_EQ(registry[1].address, "aa-bb-cc-dd-ee-05");
  EXPECT_TRUE(registry[1].charging);
  EXPECT_FALSE(registry[2].charging);

  // The result is sorted by rising percentage. At the tie on 65 the report's AirPods come before
  // the registry's Accessory, which sorting by name would reverse. The total is six: four from the
  // report plus the pad and the mouse.
  auto list = merge_batteries(read_bluetooth_report(kReport), registry);
  std::vector<std::string> order;
  for (const auto& battery : list)
    order.push_back(battery.name + " " + std::to_string(battery.percent));
  // The keyboard's registry entry adds nothing (so it does not show as charging); the pad takes
  // its name and kind from the report; of two entries with one address only the first counts.
  EXPECT_EQ(order, (std::vector<std::string>{"Magic Keyboard 12", "Pad 30", "Charging Case 40",
                                             "AirPods Pro 65", "Accessory 65", "K380 90"}));
  EXPECT_FALSE(list[0].charging);
  EXPECT_EQ(list[1].kind, "controller");
  EXPECT_TRUE(list[1].charging);
  EXPECT_EQ(list[4].kind, "other");

  // Surrounding spaces and repeated quotes are stripped from the value. The key needs a space
  // before the equals sign, so the second line does not match.
  EXPECT_EQ(ioreg_value("  \"Key\" = \"\"value\"\"  \n", "Key"), "value");
  EXPECT_EQ(ioreg_value("\"Key\"= 1\n", "Key"), std::nullopt);
}

// The two tools as fake programs that print fixtures and count their runs.
class BatteryTools : public ::testing::Test {
 protected:
  // Both the tools folder and the clock are process-wide settings, so they are put in place before
  // each test and undone after it.
  void SetUp() override {
    ::setenv("TAVLO_TOOLS_DIR", tools().c_str(), 1);
    tavlo::Clock::set_for_testing(&clock_);
  }
  void TearDown() override {
    // The clock is a member of the fixture, so the global pointer to it has to be cleared before
    // the fixture is destroyed.
    tavlo::Clock::set_for_testing(nullptr);
    ::unsetenv("TAVLO_TOOLS_DIR");
  }

  std::string tools() const { return dir_.path() + "/tools"; }
  // The output goes to a file of its own that the script prints with cat. Written into the script
  // itself, the apostrophes in the report would end the shell's quoting. Calling this again for a
  // tool replaces its output but keeps its run count.
  void tool(const std::string& name, const std::string& output) {
    writeText(dir_.path() + "/" + name + ".out", output);
    writeText(tools() + "/" + name, "#!/bin/sh\necho run >> '" + dir_.path() + "/" + name +
                                        ".runs'\ncat '" + dir_.path() + "/" + name + ".out'\n");
    // The file is written as plain text, and the script needs the execute permission to be
    // started.
    std::filesystem::permissions(tools() + "/" + name, std::filesystem::perms::owner_all);
  }
  // Every run appends one line, so the number of line ends is the number of runs.
  std::size_t runs(const std::string& name) const {
    std::string text = readText(dir_.path() + "/" + name + ".runs");
    return std::size_t(std::count(text.begin(), text.end(), '\n'));
  }

  tavlo::testing::TempDir dir_;
  tavlo::ManualClock clock_;
  // Made anew for each test, so no list carries over from one test to the next.
  BatteryCache cache_;
};

TEST_F(BatteryTools, RunsTheToolsAtMostOnceIn30Seconds) {
  tool("system_profiler", kReport);
  tool("ioreg", kRegistry);
  auto first = list_batteries(cache_);
  ASSERT_EQ(first.size(), 6u);
  EXPECT_EQ(first[0].name, "Magic Keyboard");

  // From here a fresh run would find no registry entries. Six batteries at 29 seconds therefore
  // prove that the stored list was served.
  tool("ioreg", "");
  clock_.advance(29s);
  EXPECT_EQ(list_batteries(cache_).size(), 6u);
  EXPECT_EQ(runs("system_profiler"), 1u);
  EXPECT_EQ(runs("ioreg"), 1u);

  // At exactly 30 seconds the list is stale. Both tools run again, and just the report's four
  // batteries are left.
  clock_.advance(1s);
  EXPECT_EQ(list_batteries(cache_).size(), 4u);
  EXPECT_EQ(runs("system_profiler"), 2u);
  EXPECT_EQ(runs("ioreg"), 2u);
}

// No ioreg script is created here, which is what makes the list turn to the power supply folders.
TEST_F(BatteryTools, WithoutIoregThePowerSuppliesStandIn) {
  platform::sysinfo::testing::FixtureRoot root;
  root.put("sys/class/power_supply/BAT0/type", "Battery\n");
  root.put("sys/class/power_supply/BAT0/capacity", "81\n");
  root.put("sys/class/power_supply/BAT0/status", "Charging\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:05-battery/type", "Battery\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:05-battery/capacity", "9\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:05-battery/model_name", "Wireless Pad\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:06-battery/type", "Battery\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:06-battery/capacity", "50\n");
  root.put("sys/class/power_supply/hid-aa:bb:cc:dd:ee:06-battery/model_name", "K270\n");
  tool("system_profiler", kReport);

  // Seven batteries sorted by level: 9, 12, 40, 50, 65, 81 and 90. The address is taken from the
  // folder name, and its colons become dashes.
  auto list = list_batteries(cache_);
  ASSERT_EQ(list.size(), 7u);
  // The report names the pad it knows; the other supplies keep their own names.
  EXPECT_EQ(serialize_battery(list[0]).dump(),
            R"({"id":"aa-bb-cc-dd-ee-05","name":"Pad","kind":"controller","percent":9,)"
            R"("charging":false})");
  EXPECT_EQ(list[3].name, "K270");
  EXPECT_EQ(list[6].name, "K380");
  // The machine's own battery has no address, which names no device of the report.
  EXPECT_EQ(list[5].id, "");
  // One device in the report has no address either. If empty addresses were matched, this battery
  // would get that device's name instead of "Accessory".
  EXPECT_EQ(list[5].name, "Accessory");
  EXPECT_EQ(list[5].percent, 81);
  EXPECT_TRUE(list[5].charging);
}

TEST_F(BatteryTools, WithNeitherToolTheListIsEmptyAndKept) {
  platform::sysinfo::testing::FixtureRoot root;  // no power supplies either
  EXPECT_TRUE(list_batteries(cache_).empty());
  // The tool appears after the first call, so a new run would now find batteries. The still empty
  // list shows that an empty result is cached like any other.
  tool("system_profiler", kReport);
  clock_.advance(10s);
  EXPECT_TRUE(list_batteries(cache_).empty());  // the empty list is served for 30 seconds
}

}  // namespace
}  // namespace tavlod::telemetry
