/*
 * Checks the digests against known vectors, the random and comparison helpers, the swap of the
 * process-wide clock, and the framing of messages: a five-byte header (type, then big-endian
 * length) followed by the payload.
 */
#include "common/crypto.h"

#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/frame.h"

namespace tavlo {
namespace {

TEST(Crypto, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231 test case 2.
  EXPECT_EQ(hex_lower(to_string(hmac_sha256("Jefe", "what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Crypto, RandomBytesDifferAndCompareInConstantTime) {
  EXPECT_EQ(random_bytes(24).size(), 24u);
  // Two honest 16-byte draws match with a chance of 1 in 2^128, so this does not fail by luck.
  EXPECT_NE(random_bytes(16), random_bytes(16));
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

TEST(Clock, ManualClockDrivesUnixNow) {
  ManualClock manual;
  // The clock lives on this test's stack, so the last line must uninstall it before the test
  // returns.
  Clock::set_for_testing(&manual);
  uint64_t before = unix_now();
  manual.advance(std::chrono::seconds(61));
  EXPECT_EQ(unix_now(), before + 61);
  manual.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(-5)));
  EXPECT_EQ(unix_now(), 0u);
  Clock::set_for_testing(nullptr);
}

TEST(Frame, EncodesBigEndianAndReassemblesAcrossPieces) {
  auto a = encode_frame(20, R"({"code":"x"})");
  auto b = encode_frame(3, std::string(70000, 'v'));
  ASSERT_TRUE(a && b);
  // The explicit length 5 keeps the zero bytes, at which a plain literal would end. 0x14 is type
  // 20 and 0x0c the 12 payload bytes.
  EXPECT_EQ(a->substr(0, 5), std::string("\x14\x00\x00\x00\x0c", 5));
  std::string stream = *a + *b;
  FrameReader reader(1'000'000);
  std::vector<Frame> frames;
  // Seven divides neither frame evenly: the first ends at byte 17, inside the third piece, so the
  // second header is split between the third and fourth pieces.
  for (std::size_t i = 0; i < stream.size(); i += 7) {
    reader.append(std::string_view(stream).substr(i, 7));
    Frame f;
    while (reader.next(f) == FrameReader::Status::kFrame) frames.push_back(f);
  }
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].type, 20);
  EXPECT_EQ(frames[1].payload.size(), 70000u);
  EXPECT_EQ(reader.buffered(), 0u);
}

TEST(Frame, EncodesTheHeaderBeforeThePayload) {
  struct Case {
    uint8_t type;
    std::string payload;
    std::string header;
  };
  // The lengths reach into different header bytes: 256 is 0x100 and 70000 is 0x11170.
  const Case cases[] = {
      {20, "abcd", std::string("\x14\x00\x00\x00\x04", 5)},
      {7, "", std::string("\x07\x00\x00\x00\x00", 5)},
      {255, std::string(256, 'p'), std::string("\xff\x00\x00\x01\x00", 5)},
      {0, std::string(70000, 'q'), std::string("\x00\x00\x01\x11\x70", 5)},
  };
  for (const auto& c : cases) {
    auto frame = encode_frame(c.type, c.payload);
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, c.header + c.payload) << int(c.type);
  }
}

TEST(Frame, RefusesAnOversizedFrameFromItsHeaderAlone) {
  // The limit is one byte below the declared size, and no payload is ever appended, so the refusal
  // can rest on the header only.
  FrameReader reader(999'999);
  reader.append(std::string("\x01\x00\x0f\x42\x40", 5));  // declares 1,000,000 bytes
  Frame f;
  EXPECT_EQ(reader.next(f), FrameReader::Status::kTooLarge);
}

}  // namespace
}  // namespace tavlo
