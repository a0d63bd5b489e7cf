#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// The System Management Controller: fan, power and temperature keys of a Mac, named by four
// characters ("FNum", "PSTR"), read through the controller's user client one 80-byte parameter
// block per call.
//
// No controller exists on Linux. `smc_open` answers with a simulated one instead: from a fixture
// key table when `TAVLO_SMC_KEYS` names one, else from the fans, temperatures and power figures
// that /sys/class/hwmon and /sys/class/power_supply show (under the system root), else nothing,
// as on a Mac without the service.
namespace platform::smc {

// The user client's parameter block (selector 2), sent as input and received as output, 80 bytes
// in native byte order. Every request starts all zero; only the fields a command needs are set.
struct SmcKeyData {
  uint32_t key = 0;  // key code: the four characters, first one most significant
  uint8_t version_major = 0;
  uint8_t version_minor = 0;
  uint8_t version_build = 0;
  uint8_t version_reserved = 0;
  uint16_t version_release = 0;
  uint8_t padding_10[2] = {};
  uint16_t power_limit_version = 0;
  uint16_t power_limit_length = 0;
  uint32_t cpu_power_limit = 0;
  uint32_t gpu_power_limit = 0;
  uint32_t memory_power_limit = 0;
  uint32_t data_size = 0;  // key info: the value's size in bytes
  uint32_t data_type = 0;  // key info: four characters, first one most significant
  uint8_t data_attributes = 0;
  uint8_t padding_37[3] = {};
  uint8_t result = 0;  // 0 = success
  uint8_t status = 0;
  uint8_t command = 0;
  uint8_t padding_43 = 0;
  uint32_t data32 = 0;
  uint8_t bytes[32] = {};
};
static_assert(sizeof(SmcKeyData) == 80);
static_assert(offsetof(SmcKeyData, power_limit_version) == 12);
static_assert(offsetof(SmcKeyData, data_size) == 28);
static_assert(offsetof(SmcKeyData, data_attributes) == 36);
static_assert(offsetof(SmcKeyData, result) == 40);
static_assert(offsetof(SmcKeyData, data32) == 44);
static_assert(offsetof(SmcKeyData, bytes) == 48);

inline constexpr uint32_t kSmcSelector = 2;
inline constexpr uint8_t kCommandReadBytes = 5;
inline constexpr uint8_t kCommandKeyAtIndex = 8;
inline constexpr uint8_t kCommandKeyInfo = 9;
// Result bytes of a simulated controller.
inline constexpr uint8_t kResultKeyNotFound = 0x84;
inline constexpr uint8_t kResultUnreadable = 0x01;
// Call statuses (kern_return_t).
inline constexpr int32_t kCallSuccess = 0;
inline constexpr int32_t kCallBadArgument = int32_t(0xe00002c2);

// The key's four characters as a 32-bit code, first character most significant.
uint32_t key_code(std::string_view key);
// A four-character code as text, most significant byte first, each byte one Latin-1 character
// (a byte of 0x80 or more takes two bytes of UTF-8).
std::string smc_type_name(uint32_t code);

// What the controller's user client does with one call (`IOConnectCallStructMethod`).
class UserClient {
 public:
  virtual ~UserClient() = default;
  virtual int32_t call_struct_method(uint32_t selector, const SmcKeyData& input,
                                     SmcKeyData& output) = 0;
};

// An open connection with its cache of key information: key code to (data size, data type), or
// nothing for a key the controller refused, so each key is asked about once per connection.
// Belongs to one thread. Never closed: it lives as long as its owner.
class SmcConnection {
 public:
  struct KeyInfo {
    uint32_t size = 0;
    uint32_t type = 0;
  };

  explicit SmcConnection(std::unique_ptr<UserClient> client) : client_(std::move(client)) {}

  // One call on the user client: `input` with the selector of the parameter block.
  std::optional<SmcKeyData> call(const SmcKeyData& input);

  std::unordered_map<uint32_t, std::optional<KeyInfo>> key_info;

 private:
  std::unique_ptr<UserClient> client_;
};

// A key's raw value: its data type (four characters) and at most 32 bytes.
struct SmcValue {
  std::string data_type;
  std::vector<uint8_t> bytes;
};

// Opens the controller; nothing when there is none.
std::optional<SmcConnection> smc_open();
// One key's raw value, or nothing when the controller does not know or cannot read it.
std::optional<SmcValue> smc_call(SmcConnection& connection, std::string_view key);
// One key's value as a number, decoded by its data type ("flt ", "ui8 ", "ui16", "ui32", "sp78",
// "fpe2"); nothing for other types, too few bytes or a value that is not finite.
std::optional<double> smc_read_key(SmcConnection& connection, std::string_view key);
// The keys at the indices from `first` up to `end` - 1; indices the controller refuses are left
// out.
std::vector<std::string> smc_all_keys(SmcConnection& connection, uint32_t first, uint32_t end);

// One key of a simulated controller: its name and data type (four characters each), the data
// size its key information reports, and how to read its bytes now (nothing when unreadable).
struct SimulatedKey {
  std::string name;
  std::string type;
  uint32_t size = 0;
  std::function<std::optional<std::vector<uint8_t>>()> read;
};

// A user client that answers the three commands (key information, read bytes, key at index)
// from `keys`, in their order; "#KEY", the number of keys as "ui32", comes first unless `keys`
// has it.
std::unique_ptr<UserClient> create_simulated(std::vector<SimulatedKey> keys);

// The keys of a fixture file: a JSON array of {"key", "type", "bytes" (hexadecimal), "size"
// (optional: the byte count otherwise)}. Nothing when the file cannot be read or a key is
// malformed.
std::optional<std::vector<SimulatedKey>> load_key_table(const std::string& path);

// The keys this machine shows (under the system root): "FNum" and per fan "F{n}Ac",
// "F{n}Mn", "F{n}Mx" from the hwmon fan inputs; a "T" key per hwmon temperature ("T000", ...);
// "PSTR", the whole system's power, from an ACPI power meter or a discharging battery. Values
// are read anew at each read. Empty when the machine shows none of them.
std::vector<SimulatedKey> machine_key_table();

}  // namespace platform::smc
