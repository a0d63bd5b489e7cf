/*
 * Compares whole encoded frames byte for byte, for payloads from empty to 70000 bytes.
 */
#include "Mac/Core/Frames.h"

#include <string>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(Message, BuildsOneFrame) {
  struct Case {
    uint8_t type;
    std::string payload;
    std::string header;
  };
  // The explicit length 5 keeps the zero bytes, where a plain C string would end. 70000 is
  // 0x11170, hence 00 01 11 70.
  const Case cases[] = {
      {20, "abcd", std::string("\x14\x00\x00\x00\x04", 5)},
      {7, "", std::string("\x07\x00\x00\x00\x00", 5)},
      {255, std::string(256, 'p'), std::string("\xff\x00\x00\x01\x00", 5)},
      {0, std::string(70000, 'q'), std::string("\x00\x00\x01\x11\x70", 5)},
  };
  for (const auto& c : cases) {
    auto frame = message(c.type, c.payload);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, c.header + c.payload) << int(c.type);
  }
}

}  // namespace
}  // namespace tavlo
