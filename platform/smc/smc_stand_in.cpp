// A simulated controller: the user client's three commands answered from a key table.

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/files.h"
#include "platform/smc/smc.h"

namespace platform::smc {
namespace {

std::vector<uint8_t> big_endian_32(uint32_t value) {
  return {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
}

// Keeps the key table in order, since a key's position is also its index for `kCommandKeyAtIndex`.
// The table is not changed after construction, which keeps the count in "#KEY" true.
class SimulatedSmc : public UserClient {
 public:
  explicit SimulatedSmc(std::vector<SimulatedKey> keys) : keys_(std::move(keys)) {
    bool counted = std::any_of(keys_.begin(), keys_.end(),
                               [](const SimulatedKey& key) { return key.name == "#KEY"; });
    if (!counted) {
      // The extra one counts "#KEY" itself: three given keys report 4, as bytes 00 00 00 04, with
      // "#KEY" at index 0.
      auto count = uint32_t(keys_.size() + 1);
      keys_.insert(keys_.begin(), SimulatedKey{"#KEY", "ui32", 4, [count] {
                                                 return std::optional(big_endian_32(count));
                                               }});
    }
  }

  int32_t call_struct_method(uint32_t selector, const SmcKeyData& input,
                             SmcKeyData& output) override {
    if (selector != kSmcSelector) return kCallBadArgument;
    // Clearing first means no bytes of an earlier answer survive, and a short value is followed by
    // zeros. An unknown selector returns before this and leaves `output` untouched.
    output = SmcKeyData{};
    output.key = input.key;
    output.command = input.command;
    switch (input.command) {
      case kCommandKeyInfo:
        if (const SimulatedKey* key = find(input.key)) {
          output.data_size = key->size;
          output.data_type = key_code(key->type);
        } else {
          // An unknown key is reported in the result byte while the call itself succeeds; a
          // failing status is kept for a wrong selector or command.
          output.result = kResultKeyNotFound;
        }
        return kCallSuccess;
      case kCommandReadBytes: {
        const SimulatedKey* key = find(input.key);
        if (!key) {
          output.result = kResultKeyNotFound;
          return kCallSuccess;
        }
        auto bytes = key->read();
        if (!bytes) {
          output.result = kResultUnreadable;
          return kCallSuccess;
        }
        // The smallest of three limits wins: a request for 2 bytes of a 4-byte value copies 2, and
        // nothing goes past the 32-byte field.
        std::size_t count =
            std::min({std::size_t(input.data_size), bytes->size(), sizeof output.bytes});
        std::copy_n(bytes->begin(), count, output.bytes);
        return kCallSuccess;
      }
      case kCommandKeyAtIndex:
        if (input.data32 < keys_.size()) {
          output.key = key_code(keys_[input.data32].name);
        } else {
          output.result = kResultKeyNotFound;
        }
        return kCallSuccess;
      default:
        return kCallBadArgument;
    }
  }

 private:
  // Compares codes, not text, and returns the first match, so a later key with the same name can
  // be reached by index but not by name.
  const SimulatedKey* find(uint32_t code) const {
    for (const SimulatedKey& key : keys_) {
      if (key_code(key.name) == code) return &key;
    }
    return nullptr;
  }

  std::vector<SimulatedKey> keys_;
};

}  // namespace

std::unique_ptr<UserClient> create_simulated(std::vector<SimulatedKey> keys) {
  return std::make_unique<SimulatedSmc>(std::move(keys));
}

// One malformed entry rejects the whole table, unlike a key that is merely unreadable, which fails
// at its own read. An empty array gives an empty table, not a failure.
std::optional<std::vector<SimulatedKey>> load_key_table(const std::string& path) {
  auto file = tavlo::read_file(path);
  if (file.status != tavlo::ReadStatus::kOk) return std::nullopt;
  auto table = nlohmann::json::parse(file.bytes, nullptr, false);
  if (!table.is_array()) return std::nullopt;
  std::vector<SimulatedKey> keys;
  for (const auto& entry : table) {
    if (!entry.is_object()) return std::nullopt;
    auto name = entry.find("key");
    auto type = entry.find("type");
    auto hex = entry.find("bytes");
    if (name == entry.end() || !name->is_string() || name->get<std::string>().size() != 4 ||
        type == entry.end() || !type->is_string() || type->get<std::string>().size() != 4 ||
        hex == entry.end() || !hex->is_string()) {
      return std::nullopt;
    }
    auto raw = tavlo::hex_decode(hex->get<std::string>());
    if (!raw) return std::nullopt;
    std::vector<uint8_t> bytes(raw->begin(), raw->end());
    // The size defaults to the decoded byte count. A given "size" changes what key information
    // reports, not the stored bytes, so a fixture can declare 4 for a 2-byte value.
    auto size = uint32_t(bytes.size());
    if (auto given = entry.find("size"); given != entry.end()) {
      if (!given->is_number_unsigned()) return std::nullopt;
      size = given->get<uint32_t>();
    }
    // The closure owns the bytes and returns a copy at each read, so repeated reads give the same
    // value. `size` was taken earlier because the move empties `bytes`.
    keys.push_back({name->get<std::string>(), type->get<std::string>(), size,
                    [bytes = std::move(bytes)] { return std::optional(bytes); }});
  }
  return keys;
}

}  // namespace platform::smc
