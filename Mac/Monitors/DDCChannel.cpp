/*
 * Builds DDC/CI packets, sends them over the bus and lets a value out only after the reply has
 * passed its checks. A failed send, a failed read and a malformed reply are treated alike: each
 * uses up one attempt, and the next attempt sends the request again. A write is instead sent twice
 * with no reply read. Capabilities are gathered in a loop in which the bytes received so far give
 * the offset of the next request.
 */
#include "Mac/Monitors/DDCChannel.h"

#include <algorithm>
#include <array>
#include <thread>

#include "common/encoding.h"
#include "platform/i2c/i2c.h"

namespace tavlo {

namespace {

using std::chrono::milliseconds;

// Every transfer goes to the DDC/CI chip address, after the host's source address.
constexpr uint8_t kChip = 0x37;
constexpr uint8_t kDataAddress = 0x51;
// A monitor's replies checksum to this when every byte, the checksum included, is XORed.
constexpr uint8_t kReplyChecksum = 0x50;

// These waits give the monitor time between packets. They pass through `sleep`, so a test can
// record them.
constexpr milliseconds kBeforeSend{10};
constexpr milliseconds kFirstReplyWait{50};
constexpr milliseconds kLaterReplyWait{80};
constexpr milliseconds kFragmentWait{60};
// Added once per failed try, so the four tries wait 60, 100, 140 and 180 ms for their reply.
constexpr milliseconds kFragmentWaitStep{40};
constexpr int kFragmentTries = 4;
constexpr size_t kVcpReplySize = 11;
// Holds the longest fragment: a length of 35 plus the address, length and checksum bytes.
constexpr size_t kFragmentReplySize = 38;
// Tested before each fetch, not after, so the text may pass it by part of a fragment.
constexpr size_t kCapabilitiesLimit = 4096;

// The message checksums fold the destination (0x6E) and source (0x51) addresses and the opcode
// and length bytes into these constants.
std::vector<uint8_t> set_vcp_message(uint8_t code, uint16_t value) {
  // The value goes high byte first. For code 0x10 and value 0x0046 the checksum is 0x10 ^ 0x00 ^
  // 0x46 ^ 0xB8 = 0xEE.
  auto high = static_cast<uint8_t>(value >> 8);
  auto low = static_cast<uint8_t>(value & 0xFF);
  return {0x84, 0x03, code, high, low, static_cast<uint8_t>(code ^ high ^ low ^ 0xB8)};
}

std::vector<uint8_t> get_vcp_message(uint8_t code) {
  return {0x82, 0x01, code, static_cast<uint8_t>(code ^ 0xBC)};
}

std::vector<uint8_t> capabilities_message(uint16_t offset) {
  auto high = static_cast<uint8_t>(offset >> 8);
  auto low = static_cast<uint8_t>(offset & 0xFF);
  return {0x83, 0xF3, high, low, static_cast<uint8_t>(high ^ low ^ 0x4F)};
}

uint8_t xor_of(const uint8_t* bytes, size_t count) {
  uint8_t sum = 0;
  for (size_t i = 0; i < count; ++i) sum ^= bytes[i];
  return sum;
}

// (current, maximum) from a Get VCP Feature reply to `code`; absent when it breaks any rule.
std::optional<std::pair<uint16_t, uint16_t>> vcp_value(const std::array<uint8_t, kVcpReplySize>& b,
                                                       uint8_t code) {
  // Byte 3 is the monitor's result code, where anything but zero means it has no such feature.
  // Byte 4 repeats the code asked for, so a late reply to another request is not taken for this
  // one.
  if (b[2] != 0x02 || b[3] != 0x00 || b[4] != code) return std::nullopt;
  if (xor_of(b.data(), b.size()) != kReplyChecksum) return std::nullopt;
  // The packet carries the maximum before the current value, the reverse of the returned pair.
  auto maximum = static_cast<uint16_t>((b[6] << 8) | b[7]);
  auto current = static_cast<uint16_t>((b[8] << 8) | b[9]);
  return std::pair{current, maximum};
}

// The data bytes of a Capabilities Reply fragment for `offset`; absent when it breaks any rule.
std::optional<std::vector<uint8_t>> fragment_data(const std::array<uint8_t, kFragmentReplySize>& b,
                                                  uint16_t offset) {
  // The length counts the opcode, two offset bytes and the data, so 3 means no data and 35 means
  // 32 bytes. The bounds must be checked before `length + 2` is used as an index: 35 gives 37, the
  // last byte of the array.
  size_t length = b[1] & 0x7F;
  if (length < 3 || length > 35 || b[2] != 0xE3) return std::nullopt;
  if (((b[3] << 8) | b[4]) != offset) return std::nullopt;
  if (b[length + 2] != (kReplyChecksum ^ xor_of(b.data(), length + 2))) return std::nullopt;
  // A length of 3 gives an empty vector, which differs from an absent one: it is the valid
  // fragment that ends the string.
  return std::vector<uint8_t>(b.begin() + 5, b.begin() + static_cast<std::ptrdiff_t>(length + 2));
}

}  // namespace

DDCChannel::DDCChannel(std::string name, std::unique_ptr<platform::i2c::Bus> bus, Sleeper sleeper,
                       std::string serial)
    : name_(std::move(name)),
      serial_(std::move(serial)),
      bus_(std::move(bus)),
      sleeper_(std::move(sleeper)) {}

// Defined here because the header only declares `Bus`, and destroying the unique_ptr needs the
// full type.
DDCChannel::~DDCChannel() = default;

std::vector<std::shared_ptr<DDCChannel>> DDCChannel::all() {
  std::vector<std::shared_ptr<DDCChannel>> channels;
  for (auto& display : platform::i2c::external_displays()) {
    auto bus = platform::i2c::open_bus(display.bus);
    if (!bus) continue;  // no access to the bus: the monitor cannot be controlled
    channels.push_back(
        std::make_shared<DDCChannel>(display.name, std::move(bus), Sleeper{}, display.serial));
  }
  return channels;
}

void DDCChannel::sleep(milliseconds duration) {
  if (sleeper_) {
    sleeper_(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

// True means that the bus took the bytes, not that the monitor acted on them.
bool DDCChannel::send(const std::vector<uint8_t>& message) {
  return bus_->write(kChip, kDataAddress, message);
}

bool DDCChannel::write(uint8_t code, uint16_t value) {
  auto message = set_vcp_message(code, value);
  sleep(kBeforeSend);
  bool first = send(message);
  sleep(kBeforeSend);
  // Sent even when the first send succeeded; folding it into the `||` below would skip it.
  bool second = send(message);
  return first || second;
}

std::optional<std::pair<uint16_t, uint16_t>> DDCChannel::read(uint8_t code, int attempts) {
  auto message = get_vcp_message(code);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    sleep(kBeforeSend);
    // A failed send has no reply to wait for, so only the short wait before sending is spent.
    if (!send(message)) continue;
    sleep(attempt == 0 ? kFirstReplyWait : kLaterReplyWait);
    std::array<uint8_t, kVcpReplySize> reply{};
    if (!bus_->read(kChip, kDataAddress, reply)) continue;
    if (auto value = vcp_value(reply, code)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> DDCChannel::capabilities() {
  std::vector<uint8_t> gathered;
  uint16_t offset = 0;
  while (gathered.size() < kCapabilitiesLimit) {
    std::optional<std::vector<uint8_t>> data;
    for (int attempt = 0; attempt < kFragmentTries && !data; ++attempt) {
      sleep(kBeforeSend);
      if (!send(capabilities_message(offset))) continue;
      sleep(kFragmentWait + kFragmentWaitStep * attempt);
      std::array<uint8_t, kFragmentReplySize> reply{};
      if (!bus_->read(kChip, kDataAddress, reply)) continue;
      data = fragment_data(reply, offset);
    }
    // An empty fragment is the normal end. Four failed tries end the loop too, and what was
    // gathered until then still goes through the steps below.
    if (!data || data->empty()) break;
    gathered.insert(gathered.end(), data->begin(), data->end());
    offset = static_cast<uint16_t>(offset + data->size());
  }
  std::erase(gathered, uint8_t{0});
  auto text =
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(gathered.data()), gathered.size()));
  // Case matters here: a text that only has "VCP" counts as absent.
  if (text.find("vcp") == std::string::npos) return std::nullopt;
  return text;
}

}  // namespace tavlo
