/*
 * Checks how SMC keys are decoded, remembered, listed and opened, without real hardware. The
 * earlier tests wrap fixed keys in a simulated controller and read them through an SmcConnection.
 * The SmcOpen tests instead write files under a fixture root and let smc_open build its keys,
 * either from a JSON table or from the sensor and battery files. Those tests depend on an
 * environment variable, which is cleared after each of them.
 */
#include "platform/smc/smc.h"

#include <stdlib.h>

#include <map>

#include <gtest/gtest.h>

#include "platform/sysinfo/testing/fixture_root.h"

namespace platform::smc {
namespace {

// The size a key reports is normally its byte count, but it can be given separately, as for a key
// that claims 4 bytes and holds none. The closure owns a copy of the bytes, so repeated reads give
// the same value.
SimulatedKey fixed_key(std::string name, std::string type, std::vector<uint8_t> bytes,
                       std::optional<uint32_t> size = std::nullopt) {
  auto reported = size.value_or(uint32_t(bytes.size()));
  return {std::move(name), std::move(type), reported, [bytes] { return std::optional(bytes); }};
}

// Passes calls on to a simulated controller and counts them by command.
class CountingClient : public UserClient {
 public:
  // The counts live in the caller's map, held by reference, so the map must outlive the client.
  // The connection owns the client, and the test still sees the counts through its own map.
  CountingClient(std::vector<SimulatedKey> keys, std::map<uint8_t, int>& calls)
      : inner_(create_simulated(std::move(keys))), calls_(calls) {}
  int32_t call_struct_method(uint32_t selector, const SmcKeyData& input,
                             SmcKeyData& output) override {
    // Counting comes before forwarding, so a request the controller refuses is counted too. A
    // command seen for the first time starts at zero.
    ++calls_[input.command];
    return inner_->call_struct_method(selector, input, output);
  }

 private:
  std::unique_ptr<UserClient> inner_;
  std::map<uint8_t, int>& calls_;
};

// An empty value means the bytes must not decode as that type.
struct DecodeCase {
  const char* type;
  std::vector<uint8_t> bytes;
  std::optional<double> value;
};

class SmcDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(SmcDecode, DecodesByDataType) {
  const DecodeCase& c = GetParam();
  SmcConnection connection(create_simulated({fixed_key("TEST", c.type, c.bytes)}));
  EXPECT_EQ(smc_read_key(connection, "TEST"), c.value);
}

// The fixed-point types are big-endian with a binary fraction. For sp78, 0x2880 is 10368, and
// 10368 / 256 = 40.5; 0xff80 is -128 when signed, giving -0.5. For fpe2, 0x1f40 is 8000, and 8000
// / 4 = 2000. Integer types ignore surplus bytes, so {0xfa, 0x01} as "ui8 " is 250, but too few
// bytes give nothing.
INSTANTIATE_TEST_SUITE_P(
    Types, SmcDecode,
    ::testing::Values(DecodeCase{"sp78", {0x28, 0x80}, 40.5},
                      DecodeCase{"sp78", {0xff, 0x80}, -0.5},
                      DecodeCase{"sp78", {0x28}, std::nullopt},
                      DecodeCase{"fpe2", {0x1f, 0x40}, 2000}, DecodeCase{"ui16", {0x01, 0x02}, 258},
                      DecodeCase{"ui8 ", {0xfa, 0x01}, 250},
                      DecodeCase{"ui32", {0x00, 0x01, 0x00, 0x02}, 65538},
                      DecodeCase{"ui32", {0x00, 0x01, 0x00}, std::nullopt},
                      DecodeCase{"flt ", {0x00, 0x00, 0x20, 0x42}, 40.0},  // little-endian
                      DecodeCase{"flt ", {0x00, 0x00}, std::nullopt},      // needs exactly 4
                      DecodeCase{"flt ", {0x00, 0x00, 0x20, 0x42, 0x00}, std::nullopt},
                      DecodeCase{"flt ", {0x00, 0x00, 0xc0, 0x7f}, std::nullopt},  // NaN
                      DecodeCase{"ch8*", {0x41, 0x42}, std::nullopt},
                      DecodeCase{"ui8", {0x01}, std::nullopt}));  // not four characters

TEST(SmcCall, AsksForKeyInformationOncePerKey) {
  std::map<uint8_t, int> calls;
  SmcConnection connection(std::make_unique<CountingClient>(
      std::vector{fixed_key("F0Ac", "fpe2", {0x1f, 0x40})}, calls));

  EXPECT_EQ(smc_read_key(connection, "NOPE"), std::nullopt);
  EXPECT_EQ(calls[kCommandKeyInfo], 1);
  EXPECT_EQ(smc_read_key(connection, "NOPE"), std::nullopt);  // the refusal is remembered
  EXPECT_EQ(calls[kCommandKeyInfo], 1);
  // An unknown key is refused at the information step, so no read of its bytes is ever sent.
  EXPECT_EQ(calls[kCommandReadBytes], 0);

  EXPECT_EQ(smc_read_key(connection, "F0Ac"), 2000);
  EXPECT_EQ(smc_read_key(connection, "F0Ac"), 2000);
  // The new key adds one information request to the one "NOPE" caused, while both reads reach the
  // controller: the key's type and size are kept, its value is not.
  EXPECT_EQ(calls[kCommandKeyInfo], 2);
  EXPECT_EQ(calls[kCommandReadBytes], 2);
}

TEST(SmcCall, GivesTheTypeAndAtMost32Bytes) {
  std::vector<uint8_t> long_value(40);
  // Each byte holds its own index, so the comparison below shows that the first 32 are kept, in
  // order.
  for (std::size_t i = 0; i < long_value.size(); ++i) long_value[i] = uint8_t(i);
  SmcConnection connection(
      create_simulated({fixed_key("LONG", "ch8*", long_value), fixed_key("NONE", "flag", {}),
                        fixed_key("GONE", "flt ", {}, 4)}));
  // A value whose source failed: the key is known, its read is refused.
  SmcConnection failing(create_simulated(
      {{"GONE", "flt ", 4, [] { return std::optional<std::vector<uint8_t>>(); }}}));

  auto value = smc_call(connection, "LONG");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->data_type, "ch8*");
  EXPECT_EQ(value->bytes, std::vector<uint8_t>(long_value.begin(), long_value.begin() + 32));
  // A key with no bytes is still a successful read. It must stay distinct from the refused read at
  // the end, which gives nothing.
  auto empty = smc_call(connection, "NONE");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bytes.empty());
  EXPECT_EQ(smc_call(failing, "GONE"), std::nullopt);
}

TEST(SmcAllKeys, ListsKeysByIndexWithTheCountFirst) {
  SmcConnection connection(create_simulated(
      {fixed_key("FNum", "ui8 ", {2}), fixed_key("PSTR", "flt ", {0, 0, 0x20, 0x42})}));
  // The count includes "#KEY" itself: two given keys make 3.
  EXPECT_EQ(smc_read_key(connection, "#KEY"), 3);
  EXPECT_EQ(smc_all_keys(connection, 0, 3), (std::vector<std::string>{"#KEY", "FNum", "PSTR"}));
  // A range that runs past the last key is cut short, so asking for 10 from index 1 gives the two
  // that remain.
  EXPECT_EQ(smc_all_keys(connection, 1, 10), (std::vector<std::string>{"FNum", "PSTR"}));
}

TEST(SmcTypeName, TakesEachByteAsALatin1Character) {
  // The first character is the most significant byte: "F" is 0x46.
  EXPECT_EQ(key_code("FNum"), 0x464e756du);
  EXPECT_EQ(smc_type_name(0x464e756d), "FNum");
  EXPECT_EQ(smc_type_name(key_code("sp78")), "sp78");
  // Four bytes become five in UTF-8, because 0xe9 takes two (0xc3 0xa9). The explicit length is
  // needed since the expected text contains a zero byte, where a plain literal would end.
  EXPECT_EQ(smc_type_name(0x41e90042), std::string("A\xc3\xa9\x00\x42", 5));
}

// A fixture key table selected by TAVLO_SMC_KEYS.
class SmcOpen : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so a leftover value would send a later smc_open
  // to a fixture table.
  void TearDown() override { ::unsetenv("TAVLO_SMC_KEYS"); }
  void put(std::string_view path, std::string_view text) { root_.put(path, text); }

  sysinfo::testing::FixtureRoot root_;
};

TEST_F(SmcOpen, AnswersFromAFixtureKeyTable) {
  put("keys.json", R"([{"key": "FNum", "type": "ui8 ", "bytes": "01"},
                       {"key": "F0Ac", "type": "fpe2", "bytes": "1f40"},
                       {"key": "LONG", "type": "ch8*", "bytes": "41", "size": 40}])");
  ::setenv("TAVLO_SMC_KEYS", root_.path("keys.json").c_str(), 1);
  auto connection = smc_open();
  ASSERT_TRUE(connection);
  EXPECT_EQ(smc_read_key(*connection, "F0Ac"), 2000);
  EXPECT_EQ(smc_all_keys(*connection, 0, 4),
            (std::vector<std::string>{"#KEY", "FNum", "F0Ac", "LONG"}));

  // One bad entry rejects the whole table. In turn: empty text, an object in place of the array, a
  // three-character key, an odd number of hex digits, and an entry without bytes.
  for (const char* broken : {"", "{}", R"([{"key": "FNu", "type": "ui8 ", "bytes": "01"}])",
                             R"([{"key": "FNum", "type": "ui8 ", "bytes": "0"}])",
                             R"([{"key": "FNum", "type": "ui8 "}])"}) {
    put("keys.json", broken);
    EXPECT_FALSE(smc_open()) << broken;
  }
  ::setenv("TAVLO_SMC_KEYS", root_.path("missing.json").c_str(), 1);
  EXPECT_FALSE(smc_open());
}

TEST_F(SmcOpen, IsUnavailableOnAMachineWithoutSensors) {
  put("sys/class/hwmon/hwmon0/name", "acpi_fan\n");  // a chip with no inputs
  put("sys/class/power_supply/AC/type", "Mains\n");
  EXPECT_FALSE(smc_open());
}

TEST_F(SmcOpen, BuildsTheKeyTableFromHwmonAndTheBattery) {
  put("sys/class/hwmon/hwmon0/name", "coretemp\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "45000\n");
  put("sys/class/hwmon/hwmon0/temp2_input", "51500\n");
  put("sys/class/hwmon/hwmon10/name", "nvme\n");
  put("sys/class/hwmon/hwmon10/temp1_input", "38000\n");
  put("sys/class/hwmon/hwmon2/name", "thinkpad\n");
  put("sys/class/hwmon/hwmon2/fan1_input", "2100\n");
  put("sys/class/hwmon/hwmon2/fan1_min", "1200\n");
  put("sys/class/hwmon/hwmon2/fan1_max", "5200\n");
  put("sys/class/hwmon/hwmon2/fan2_input", "0\n");
  put("sys/class/power_supply/BAT0/type", "Battery\n");
  put("sys/class/power_supply/BAT0/status", "Discharging\n");
  put("sys/class/power_supply/BAT0/power_now", "12500000\n");

  auto connection = smc_open();
  ASSERT_TRUE(connection);
  // Fans count from 0 in key names, so fan1 becomes F0 and fan2 becomes F1. A limit without a file
  // gets no key, so F1 has only its speed. Temperatures are numbered on across chips.
  EXPECT_EQ(smc_all_keys(*connection, 0, 100),
            (std::vector<std::string>{"#KEY", "FNum", "F0Ac", "F0Mn", "F0Mx", "F1Ac", "PSTR",
                                      "T000", "T001", "T002"}));
  // A fan standing still at 0 counts as a fan.
  EXPECT_EQ(smc_read_key(*connection, "FNum"), 2);
  EXPECT_EQ(smc_read_key(*connection, "F0Ac"), 2100);
  EXPECT_EQ(smc_read_key(*connection, "F0Mx"), 5200);
  EXPECT_EQ(smc_read_key(*connection, "F1Mn"), std::nullopt);
  // The power file is in microwatts and the temperature files in thousandths of a degree: 12500000
  // reads as 12.5 and 51500 as 51.5.
  EXPECT_EQ(smc_read_key(*connection, "PSTR"), 12.5);
  EXPECT_EQ(smc_read_key(*connection, "T001"), 51.5);
  EXPECT_EQ(smc_read_key(*connection, "T002"), 38);  // hwmon10 after hwmon2

  // An ACPI power meter measures the whole system, batteries or not.
  put("sys/class/hwmon/hwmon3/name", "power_meter\n");
  put("sys/class/hwmon/hwmon3/power1_average", "15250000\n");
  auto metered = smc_open();
  ASSERT_TRUE(metered);
  // The meter's 15250000 microwatts win over the battery's 12.5 W, although the battery is still
  // discharging.
  EXPECT_EQ(smc_read_key(*metered, "PSTR"), 15.25);

  // Values are read at each read: a battery that starts charging has no system figure.
  put("sys/class/power_supply/BAT0/status", "Charging\n");
  put("sys/class/hwmon/hwmon0/temp1_input", "47000\n");
  // This connection was opened before the meter appeared and still takes the figure from the
  // battery. Sources are settled on opening, values on reading.
  EXPECT_EQ(smc_read_key(*connection, "PSTR"), std::nullopt);
  EXPECT_EQ(smc_read_key(*connection, "T000"), 47);
}

}  // namespace
}  // namespace platform::smc
