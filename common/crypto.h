#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlo {

// Digests, MACs and random bytes on OpenSSL 3. Bytes travel as std::string.

std::array<uint8_t, 32> sha256(std::string_view bytes);
// Lower-case hexadecimal SHA-256: the only stored form of tokens and grants.
std::string sha256_hex(std::string_view bytes);
std::array<uint8_t, 32> hmac_sha256(std::string_view key, std::string_view message);

// Bytes from the system's cryptographically secure generator. Aborts when the generator fails:
// handing out a weak secret is worse than stopping.
std::string random_bytes(std::size_t count);

// Compares two secrets in time that depends only on their lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

inline std::string to_string(const std::array<uint8_t, 32>& digest) {
  return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace tavlo
