#include "platform/displays/edid.h"

#include <algorithm>
#include <array>

namespace platform::displays {
namespace {

constexpr std::size_t kBlock = 128;
constexpr std::array<uint8_t, 8> kHeader = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
// Four 18-byte descriptors from byte 54; a display descriptor has a zero pixel clock and its tag
// in the fourth byte, and up to 13 characters of text from the sixth, ended by a line feed.
constexpr std::size_t kFirstDescriptor = 54;
constexpr std::size_t kDescriptorSize = 18;
constexpr std::size_t kTextStart = 5;
constexpr uint8_t kSerialTag = 0xFF;
constexpr uint8_t kNameTag = 0xFC;

std::string descriptorText(std::string_view edid, uint8_t tag) {
  for (std::size_t at = kFirstDescriptor; at + kDescriptorSize <= kBlock - 1;
       at += kDescriptorSize) {
    auto descriptor = edid.substr(at, kDescriptorSize);
    if (descriptor[0] != 0 || descriptor[1] != 0 || uint8_t(descriptor[3]) != tag) continue;
    std::string text;
    for (std::size_t i = kTextStart; i < kDescriptorSize; ++i) {
      char c = descriptor[i];
      if (c == '\n' || c == '\0') break;
      text.push_back(c);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }
  return "";
}

}  // namespace

std::optional<EdidIdentity> read_edid(std::string_view edid) {
  if (edid.size() < kBlock || !std::equal(kHeader.begin(), kHeader.end(), edid.begin(),
                                          [](uint8_t a, char b) { return a == uint8_t(b); })) {
    return std::nullopt;
  }
  auto byte = [&](std::size_t at) { return uint32_t(uint8_t(edid[at])); };
  EdidIdentity identity;
  // Bytes 8-9: the manufacturer id, big-endian; 10-11: the product code and 12-15: the serial
  // number, little-endian.
  identity.vendor = (byte(8) << 8) | byte(9);
  identity.model = byte(10) | (byte(11) << 8);
  identity.name = descriptorText(edid, kNameTag);
  identity.serial = descriptorText(edid, kSerialTag);
  uint32_t number = byte(12) | (byte(13) << 8) | (byte(14) << 16) | (byte(15) << 24);
  if (identity.serial.empty() && number != 0) identity.serial = std::to_string(number);
  return identity;
}

}  // namespace platform::displays
