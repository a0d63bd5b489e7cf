/*
 * Reads controller values by four-character key and turns them into numbers. A read takes two
 * calls on the user client: the first asks for the key's size and type, which are cached on the
 * connection, and the second fetches the bytes using that size. `smc_read_key` then picks a
 * decoding from the type. Failures at any stage become an empty optional, so callers cannot tell a
 * refused key from an undecodable one.
 */
#include "platform/smc/smc.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace platform::smc {
namespace {

uint16_t big_endian_16(const std::vector<uint8_t>& bytes) {
  return uint16_t(bytes[0] << 8 | bytes[1]);
}

}  // namespace

// "FNum" gives 0x464e756d. A shorter key is padded with zero bytes at the end, and characters past
// the fourth are ignored.
uint32_t key_code(std::string_view key) {
  uint32_t code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    code = code << 8 | (i < key.size() ? uint8_t(key[i]) : 0);
  }
  return code;
}

std::string smc_type_name(uint32_t code) {
  std::string text;
  for (int shift = 24; shift >= 0; shift -= 8) {
    auto byte = uint8_t(code >> shift);
    if (byte < 0x80) {
      text += char(byte);
    } else {
      // Two-byte UTF-8: 0xb0 becomes 0xc2 0xb0. A code with such a byte yields text longer than
      // four bytes.
      text += char(0xc0 | byte >> 6);
      text += char(0x80 | (byte & 0x3f));
    }
  }
  return text;
}

std::optional<SmcKeyData> SmcConnection::call(const SmcKeyData& input) {
  SmcKeyData output;
  if (client_->call_struct_method(kSmcSelector, input, output) != kCallSuccess) return std::nullopt;
  // A call can succeed while the controller refuses the key, so the result byte needs its own
  // check.
  if (output.result != 0) return std::nullopt;
  return output;
}

std::optional<SmcConnection> smc_open() {
  if (const char* fixture = std::getenv("TAVLO_SMC_KEYS"); fixture && *fixture) {
    auto keys = load_key_table(fixture);
    // A named fixture that fails to load does not fall back to the machine's own keys.
    if (!keys) return std::nullopt;
    return SmcConnection(create_simulated(std::move(*keys)));
  }
  auto keys = machine_key_table();
  if (keys.empty()) return std::nullopt;
  return SmcConnection(create_simulated(std::move(keys)));
}

std::optional<SmcValue> smc_call(SmcConnection& connection, std::string_view key) {
  uint32_t code = key_code(key);
  auto cached = connection.key_info.find(code);
  if (cached == connection.key_info.end()) {
    SmcKeyData request;
    request.key = code;
    request.command = kCommandKeyInfo;
    std::optional<SmcConnection::KeyInfo> info;
    if (auto answer = connection.call(request)) info = {answer->data_size, answer->data_type};
    cached = connection.key_info.emplace(code, info).first;
  }
  if (!cached->second) return std::nullopt;
  const SmcConnection::KeyInfo info = *cached->second;

  SmcKeyData request;
  request.key = code;
  // The simulated controller copies no more than this many bytes, so leaving it zero would return
  // an empty value.
  request.data_size = info.size;
  request.command = kCommandReadBytes;
  auto answer = connection.call(request);
  if (!answer) return std::nullopt;
  // The reported size may exceed the 32-byte buffer; the cap keeps the copy inside it.
  std::size_t count = std::min<std::size_t>(info.size, sizeof answer->bytes);
  return SmcValue{smc_type_name(info.type),
                  std::vector<uint8_t>(answer->bytes, answer->bytes + count)};
}

std::optional<double> smc_read_key(SmcConnection& connection, std::string_view key) {
  auto value = smc_call(connection, key);
  if (!value || value->data_type.size() != 4) return std::nullopt;
  const std::string& type = value->data_type;
  const std::vector<uint8_t>& bytes = value->bytes;
  std::optional<double> number;
  if (type == "flt " && bytes.size() == 4) {
    // Native order, which is little-endian on every Mac.
    uint32_t raw = uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 |
                   uint32_t(bytes[3]) << 24;
    number = std::bit_cast<float>(raw);
  } else if (type == "ui8 " && bytes.size() >= 1) {
    number = bytes[0];
  } else if (type == "ui16" && bytes.size() >= 2) {
    number = big_endian_16(bytes);
  } else if (type == "ui32" && bytes.size() >= 4) {
    number = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 |
             uint32_t(bytes[3]);
  } else if (type == "sp78" && bytes.size() >= 2) {
    // Signed, with 8 fraction bits: 0x1980 is 6528 / 256 = 25.5, and 0xff00 is -1. The cast to
    // `int16_t` is what keeps the sign.
    number = int16_t(big_endian_16(bytes)) / 256.0;
  } else if (type == "fpe2" && bytes.size() >= 2) {
    // Unsigned, with 2 fraction bits: 0x1f40 is 8000 / 4 = 2000.
    number = big_endian_16(bytes) / 4.0;
  }
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

// The range is half open, and skipped indices mean a key's place in the result may differ from its
// index.
std::vector<std::string> smc_all_keys(SmcConnection& connection, uint32_t first, uint32_t end) {
  std::vector<std::string> keys;
  for (uint32_t index = first; index < end; ++index) {
    SmcKeyData request;
    request.command = kCommandKeyAtIndex;
    request.data32 = index;
    if (auto answer = connection.call(request)) keys.push_back(smc_type_name(answer->key));
  }
  return keys;
}

}  // namespace platform::smc
