/*
 * Checks EDID names, the display listing and bus failures without any hardware. Hand-built EDID
 * blocks go straight to edid_monitor_name or into a temporary folder laid out like sysfs, which
 * external_displays then walks. The bus test uses a missing path and an ordinary file in place of
 * a device.
 */
#include "platform/i2c/i2c.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace platform::i2c {
namespace {

namespace fs = std::filesystem;
using tavlo::testing::TempDir;
using tavlo::testing::writeText;

// A 128-byte EDID block whose first display descriptor is `tag` holding `text` (ended by a line
// feed and padded with spaces, as monitors write it).
std::vector<uint8_t> edid(uint8_t tag, const std::string& text) {
  std::vector<uint8_t> block(128, 0);
  const std::array<uint8_t, 8> header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  std::copy(header.begin(), header.end(), block.begin());
  block[54] = 0x01;  // the first descriptor is a detailed timing: not a name
  // Descriptors are 18 bytes long and start at 54, so the second is at 54 + 18 = 72. Its tag is
  // byte 3 and its text bytes 5 to 17.
  size_t at = 72;
  block[at + 3] = tag;
  std::string field = text + "\n";
  // Pads or cuts to the 13 bytes a descriptor holds: "SERIAL123" and its line feed get three
  // spaces, while a 13-character text loses its line feed.
  field.resize(13, ' ');
  std::copy(field.begin(), field.end(), block.begin() + static_cast<std::ptrdiff_t>(at + 5));
  return block;
}

std::string as_text(const std::vector<uint8_t>& bytes) {
  return {bytes.begin(), bytes.end()};
}

TEST(EdidTest, ReadsTheMonitorNameDescriptorOnly) {
  EXPECT_EQ(edid_monitor_name(edid(0xFC, "ZENTA U27Q")), "ZENTA U27Q");
  // A name that fills the field has no line feed to end it.
  EXPECT_EQ(edid_monitor_name(edid(0xFC, "ABCDEFGHIJKLM")), "ABCDEFGHIJKLM");
  EXPECT_EQ(edid_monitor_name(edid(0xFF, "SERIAL123")), std::nullopt);  // a serial, not a name
  EXPECT_EQ(edid_monitor_name(edid(0xFC, "")), std::nullopt);
  auto damaged = edid(0xFC, "ZENTA U27Q");
  damaged[1] = 0x00;
  EXPECT_EQ(edid_monitor_name(damaged), std::nullopt);
  auto cut = edid(0xFC, "ZENTA U27Q");
  // The name descriptor ends at byte 89 and is still whole here, so it is the short block that
  // must be refused.
  cut.resize(100);
  EXPECT_EQ(edid_monitor_name(cut), std::nullopt);
}

TEST(ExternalDisplaysTest, PairsEachConnectedExternalMonitorsNameWithItsDataChannel) {
  TempDir root;
  fs::path drm = fs::path(root.path()) / "drm";
  // Returns the connector's folder so that a call can add the data channel inside it. As an
  // argument it runs before the link is made, so the folder is there by then.
  auto connector = [&](const std::string& name, const std::string& status,
                       const std::vector<uint8_t>& block) {
    writeText(drm / name / "status", status + "\n");
    writeText(drm / name / "edid", as_text(block));
    return drm / name;
  };
  fs::create_directories(drm / "card0");  // a card, not a connector
  // Connected, named and linked, so only its built-in type keeps it out.
  fs::create_symlink("../../i2c-3",
                     connector("card0-eDP-1", "connected", edid(0xFC, "Panel")) / "ddc");
  // Its serial number is in the second descriptor.
  auto zenta = edid(0xFC, "ZENTA U27Q");
  // 90 is 72 + 18, the descriptor after the name.
  zenta[90 + 3] = 0xFF;
  std::string serial = "ZQ1001\n      ";
  std::copy(serial.begin(), serial.end(), zenta.begin() + 90 + 5);
  fs::create_symlink("../../../i2c-5", connector("card0-HDMI-A-1", "connected", zenta) / "ddc");
  // Has no `ddc` link, so the adapter must come from the i2c-7 folder.
  fs::create_directories(connector("card0-DP-1", "connected", edid(0xFC, "AB HDR WFHD")) / "i2c-7");
  fs::create_symlink("../../i2c-8",
                     connector("card0-DP-2", "disconnected", edid(0xFC, "Gone")) / "ddc");
  fs::create_symlink("../../i2c-9",
                     connector("card0-HDMI-A-2", "connected", edid(0xFF, "NONAME")) / "ddc");
  connector("card1-DP-3", "connected", edid(0xFC, "No Channel"));

  auto displays = external_displays(drm, "/dev");
  // Two of six connectors remain, sorted by path: DP-1 comes first although HDMI-A-1 was made
  // earlier.
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].connector, "card0-DP-1");
  EXPECT_EQ(displays[0].name, "AB HDR WFHD");
  EXPECT_EQ(displays[0].bus, fs::path("/dev/i2c-7"));
  EXPECT_EQ(displays[1].connector, "card0-HDMI-A-1");
  EXPECT_EQ(displays[1].name, "ZENTA U27Q");
  EXPECT_EQ(displays[1].bus, fs::path("/dev/i2c-5"));
  EXPECT_EQ(displays[0].serial, "");
  EXPECT_EQ(displays[1].serial, "ZQ1001");

  EXPECT_TRUE(external_displays(fs::path(root.path()) / "missing", "/dev").empty());
}

TEST(BusTest, ABusThatIsNotAnI2cDeviceFailsItsTransfersInsteadOfPretending) {
  TempDir root;
  EXPECT_EQ(open_bus(fs::path(root.path()) / "i2c-4"), nullptr);
  writeText(fs::path(root.path()) / "plain", "");
  auto bus = open_bus(fs::path(root.path()) / "plain");
  ASSERT_NE(bus, nullptr);
  // A well-formed request, since 0x6E ^ 0x51 ^ 0x82 ^ 0x01 ^ 0x10 = 0xAC; the failure is due to
  // the file, which does not support the i2c call.
  const std::array<uint8_t, 4> message = {0x82, 0x01, 0x10, 0xAC};
  EXPECT_FALSE(bus->write(0x37, 0x51, message));
  std::array<uint8_t, 11> reply{};
  EXPECT_FALSE(bus->read(0x37, 0x51, reply));
}

}  // namespace
}  // namespace platform::i2c
