/*
 * Wraps OpenSSL's one-shot digest, MAC, random and comparison calls in functions that return plain
 * values. When a digest, MAC or random call fails, the process aborts with a line on standard
 * error, so callers have no error to check and never get a half-made result.
 */
#include "common/crypto.h"

#include <cstdio>
#include <cstdlib>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tavlo {

std::array<uint8_t, 32> sha256(std::string_view bytes) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1) {
    std::fputs("sha256: digest failed\n", stderr);
    std::abort();
  }
  return digest;
}

std::string sha256_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  auto digest = sha256(bytes);
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // High half first: the byte 0xba becomes "ba".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message) {
  std::array<uint8_t, 32> mac{};
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), int(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(),
            &length)) {
    std::fputs("hmac: failed\n", stderr);
    std::abort();
  }
  return mac;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A count of zero skips the generator and gives an empty string.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), int(count)) != 1) {
    std::fputs("random: the secure generator failed\n", stderr);
    std::abort();
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // The length is not kept secret; only the contents are compared without stopping at the first
  // difference.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tavlo
