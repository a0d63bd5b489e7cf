#include "common/siphash.h"

#include <string>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

std::string counting_bytes(std::size_t n) {
  std::string bytes;
  for (std::size_t i = 0; i < n; ++i) bytes.push_back(char(i));
  return bytes;
}

// Reference values of SipHash-1-3 with both keys zero over the bytes 0, 1, ..., n-1, computed by
// an independent implementation. The lengths cover a partial word, whole words and a word plus
// a tail.
TEST(SipHash13, MatchesReferenceValuesWithZeroKeys) {
  struct Case {
    std::size_t length;
    uint64_t hash;
  };
  for (auto [length, hash] :
       {Case{1, 0x68a914128e01e473}, Case{7, 0x2f098ab0c751325a}, Case{8, 0xead411e67ebe2eea},
        Case{9, 0x75927f9d95124362}, Case{15, 0xf30eb725bb91c9ea}, Case{16, 0x8972188433a5c5b7},
        Case{63, 0x385d3e39e5f37359}}) {
    SipHasher13 hasher;
    hasher.write(counting_bytes(length));
    EXPECT_EQ(hasher.finish(), hash) << "length " << length;
  }
}

TEST(SipHash13, PiecesHashLikeTheWholeAndKeysMatter) {
  std::string bytes = counting_bytes(63);
  SipHasher13 whole;
  whole.write(bytes);
  SipHasher13 pieces;
  for (std::size_t at = 0; at < bytes.size(); at += 5) pieces.write(bytes.substr(at, 5));
  EXPECT_EQ(pieces.finish(), whole.finish());

  SipHasher13 keyed(1, 2);
  keyed.write(bytes);
  EXPECT_NE(keyed.finish(), whole.finish());
}

}  // namespace
}  // namespace tavlo
