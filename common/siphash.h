#pragma once

#include <cstdint>
#include <string_view>

namespace tavlo {

// SipHash-1-3 (one compression round per 8-byte word, three finalisation rounds) with the 128-bit
// key (k0, k1). A fast keyed hash for change detection and cache keys, not for secrets.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  // Feeds more message bytes; feeding in pieces gives the same hash as feeding them at once.
  void write(std::string_view bytes);
  // The hash of everything written so far. The hasher stays usable for more writes.
  uint64_t finish() const;

 private:
  void compress(uint64_t word);

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;      // bytes not yet forming a whole word, little-endian
  std::size_t ntail_ = 0;  // how many of them
  uint64_t length_ = 0;    // total bytes written
};

}  // namespace tavlo
