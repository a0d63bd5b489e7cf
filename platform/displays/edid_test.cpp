/*
 * Feeds read_edid() blocks from make_edid(), whole or altered, and compares the name and serial
 * number it finds, including the fallback to the number field and the refusals.
 */
#include "platform/displays/edid.h"

#include <string>

#include <gtest/gtest.h>

#include "platform/displays/testing/edid_fixture.h"

namespace platform::displays {
namespace {

using testing::make_edid;

TEST(ReadEdid, NamesTheMonitorAndItsSerialNumber) {
  auto identity = read_edid(make_edid("DELL U2720Q", "CN0D1", 0x10AC, 0xA0C4));
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (EdidIdentity{0x10AC, 0xA0C4, "DELL U2720Q", "CN0D1"}));
  // Thirteen characters fill a descriptor without a line feed.
  EXPECT_EQ(read_edid(make_edid("ABCDEFGHIJKLM", "1234567890123"))->name, "ABCDEFGHIJKLM");
}

TEST(ReadEdid, WithoutADescriptorTheSerialIsTheNumberFieldAndTheNameIsEmpty) {
  std::string block = make_edid("X", "Y");
  // Descriptors start at byte 54 and are 18 bytes long, so 72 and 90 are the second and third; the
  // tag sits 3 bytes in.
  for (std::size_t at : {72u, 90u}) block[at + 3] = 0x10;  // both now dummy descriptors
  // The field reads 0x39 + 0x30 * 256 = 57 + 12288 = 12345.
  block[12] = char(0x39);                                  // 12345, little-endian
  block[13] = char(0x30);
  auto identity = read_edid(block);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->name, "");
  EXPECT_EQ(identity->serial, "12345");
  // A number field of zero counts as no serial number.
  block[12] = block[13] = 0;
  EXPECT_EQ(read_edid(block)->serial, "");
}

TEST(ReadEdid, RefusesWhatIsNoEdidBlock) {
  std::string block = make_edid("DELL U2720Q", "CN0D1");
  std::string damaged = block;
  damaged[1] = 0;
  // Empty, one byte short of a block, and full length with a broken header.
  for (const std::string& bytes : {std::string(), block.substr(0, 127), damaged}) {
    EXPECT_FALSE(read_edid(bytes)) << bytes.size();
  }
}

}  // namespace
}  // namespace platform::displays
