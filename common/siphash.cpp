/*
 * Hashes a message piece by piece: write gathers bytes into 8-byte words, and compress mixes each
 * full word into the four state words kept between calls. finish completes the hash on a copy of
 * them, so writing can go on.
 */
#include "common/siphash.h"

#include <bit>

namespace tavlo {

namespace {

struct State {
  uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
};

}  // namespace

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(k0 ^ 0x736f6d6570736575ULL),
      v1_(k1 ^ 0x646f72616e646f6dULL),
      v2_(k0 ^ 0x6c7967656e657261ULL),
      v3_(k1 ^ 0x7465646279746573ULL) {}

void SipHasher13::compress(uint64_t word) {
  State s{v0_, v1_, v2_, v3_};
  s.v3 ^= word;
  s.round();
  s.v0 ^= word;
  v0_ = s.v0;
  v1_ = s.v1;
  v2_ = s.v2;
  v3_ = s.v3;
}

void SipHasher13::write(std::string_view bytes) {
  length_ += bytes.size();
  for (unsigned char byte : bytes) {
    // The first byte goes lowest on any machine: bytes 01 02 give 0x0201.
    tail_ |= uint64_t(byte) << (8 * ntail_);
    if (++ntail_ == 8) {
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
}

uint64_t SipHasher13::finish() const {
  State s{v0_, v1_, v2_, v3_};
  // The last word carries the remaining bytes and the low byte of the total length on top.
  uint64_t last = tail_ | (length_ << 56);
  // tail_ holds at most 7 bytes, leaving the top one free: bytes 0 to 8 end in 0x0900000000000008.
  s.v3 ^= last;
  s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace tavlo
