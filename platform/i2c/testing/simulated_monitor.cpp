/*
 * Plays a monitor's DDC/CI side in memory. write checks a message, applies it and leaves any
 * answer in pending_reply_; the next successful read hands that out and clears it, and a new write
 * discards an answer not yet fetched. One mutex guards all the state. The two reply builders run
 * while write holds it, so they must not lock it themselves.
 */
#include "platform/i2c/testing/simulated_monitor.h"

#include <algorithm>

namespace platform::i2c::testing {

namespace {

// The 7-bit bus address. kDisplayAddress is the same address in its 8-bit write form, 0x37 << 1 =
// 0x6E, which is the form checksums use.
constexpr uint8_t kDdcChip = 0x37;
constexpr uint8_t kHostAddress = 0x51;
constexpr uint8_t kDisplayAddress = 0x6E;
// The virtual host address a monitor's reply checksums start from.
constexpr uint8_t kReplyChecksumSeed = 0x50;

// The seed brings in address bytes that belong to the checksum but are not in `bytes`.
uint8_t xor_of(std::span<const uint8_t> bytes, uint8_t seed) {
  for (uint8_t byte : bytes) seed ^= byte;
  return seed;
}

}  // namespace

SimulatedMonitor::SimulatedMonitor(std::map<uint8_t, Feature> features, std::string capabilities)
    : features_(std::move(features)), capabilities_(std::move(capabilities)) {}

// A reply already waiting keeps the checksum and echo it was built with; the silent faults act at
// the transfer itself.
void SimulatedMonitor::set_fault(Fault fault) {
  std::lock_guard lock(mutex_);
  fault_ = fault;
}

void SimulatedMonitor::set_fragment_size(size_t size) {
  std::lock_guard lock(mutex_);
  // A size of 0 becomes 1, so a fragment always moves forward while text is left.
  fragment_size_ = std::clamp<size_t>(size, 1, 32);
}

void SimulatedMonitor::ignore_sets(int messages) {
  std::lock_guard lock(mutex_);
  // Replaces what is left of an earlier count instead of adding to it.
  sets_to_ignore_ = messages;
}

std::optional<SimulatedMonitor::Feature> SimulatedMonitor::feature(uint8_t code) const {
  std::lock_guard lock(mutex_);
  auto found = features_.find(code);
  if (found == features_.end()) return std::nullopt;
  return found->second;
}

int SimulatedMonitor::messages_received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

int SimulatedMonitor::transfers_attempted() const {
  std::lock_guard lock(mutex_);
  // Counts reads as well as writes, failed ones included.
  return attempted_;
}

std::vector<std::vector<uint8_t>> SimulatedMonitor::sent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

bool SimulatedMonitor::write(uint8_t chip, uint8_t offset, std::span<const uint8_t> bytes) {
  std::lock_guard lock(mutex_);
  ++attempted_;
  // Recorded before any check, so sent() also shows messages that failed or were damaged.
  sent_.emplace_back(bytes.begin(), bytes.end());
  pending_reply_.clear();
  // False means the transfer itself failed. A message that arrives but makes no sense returns true
  // and leaves no reply.
  if (fault_ == Fault::kSilent || chip != kDdcChip || offset != kHostAddress) return false;
  if (fault_ == Fault::kFirstWriteFails && !first_write_done_) {
    // Never reset, so this fault strikes once in the object's life, even if it is set again.
    first_write_done_ = true;
    return false;
  }
  // A message is: opcode-with-length, payload, checksum over destination, source and all bytes.
  if (bytes.size() < 2 || (bytes[0] & 0x80) == 0) return true;
  size_t length = bytes[0] & 0x7F;
  if (bytes.size() != length + 2) return true;
  // Setting code 0x10 to 50 is 84 03 10 00 32: the seed 0x6E ^ 0x51 = 0x3F, XORed with those
  // bytes, gives the checksum 0x9A.
  uint8_t checksum = xor_of(bytes.first(bytes.size() - 1), kDisplayAddress ^ kHostAddress);
  if (checksum != bytes.back()) return true;  // a monitor ignores a damaged message
  ++received_;
  auto payload = bytes.subspan(1, length);
  switch (payload[0]) {
    case 0x03:  // Set VCP Feature
      // Counted down before the size and code are looked at, so an unknown code uses up one too.
      if (sets_to_ignore_ > 0) {
        --sets_to_ignore_;
      } else if (payload.size() == 4) {
        auto found = features_.find(payload[1]);
        if (found != features_.end()) {
          // Values above the maximum are capped: 200 sent to a feature with maximum 100 stores
          // 100.
          found->second.current = static_cast<uint16_t>(
              std::min<int>((payload[2] << 8) | payload[3], found->second.maximum));
        }
      }
      break;
    case 0x01:  // Get VCP Feature
      if (payload.size() == 2) pending_reply_ = vcp_reply(payload[1]);
      break;
    case 0xF3:  // Capabilities Request
      if (payload.size() == 3) {
        pending_reply_ = capabilities_reply(static_cast<uint16_t>((payload[1] << 8) | payload[2]));
      }
      break;
    default:
      break;
  }
  return true;
}

bool SimulatedMonitor::read(uint8_t chip, uint8_t /*offset*/, std::span<uint8_t> into) {
  std::lock_guard lock(mutex_);
  ++attempted_;
  if (fault_ == Fault::kSilent || fault_ == Fault::kSilentReplies || chip != kDdcChip) {
    return false;
  }
  // What the monitor has not got to say reads as the idle bus.
  std::fill(into.begin(), into.end(), 0);
  // A shorter buffer gets the start of the reply and the rest is lost; a longer one keeps zeros
  // after it.
  std::copy_n(pending_reply_.begin(), std::min(pending_reply_.size(), into.size()), into.begin());
  pending_reply_.clear();
  return true;
}

std::vector<uint8_t> SimulatedMonitor::vcp_reply(uint8_t code) const {
  auto found = features_.find(code);
  // An unknown code is still answered, with result 1 and zero values. kUnsupported gives result 1
  // but leaves a known feature's values in place.
  uint8_t result = found == features_.end() || fault_ == Fault::kUnsupported ? 0x01 : 0x00;
  Feature value = found == features_.end() ? Feature{} : found->second;
  uint8_t echoed = fault_ == Fault::kWrongEcho ? static_cast<uint8_t>(code + 1) : code;
  // 0x88 is 0x80 plus the 8 bytes from 0x02 to the current value. Code 0x10 at 50 of 100 ends in
  // 00 64 00 32 and has checksum 0xF2.
  std::vector<uint8_t> reply = {kDisplayAddress,
                                0x88,
                                0x02,
                                result,
                                echoed,
                                0x00,
                                static_cast<uint8_t>(value.maximum >> 8),
                                static_cast<uint8_t>(value.maximum & 0xFF),
                                static_cast<uint8_t>(value.current >> 8),
                                static_cast<uint8_t>(value.current & 0xFF)};
  uint8_t checksum = xor_of(reply, kReplyChecksumSeed);
  if (fault_ == Fault::kBadChecksum) checksum ^= 0x01;
  reply.push_back(checksum);
  return reply;
}

std::vector<uint8_t> SimulatedMonitor::capabilities_reply(uint16_t offset) const {
  // An offset at or past the end gives an empty fragment. With 80 characters and 32 per fragment,
  // offsets 0, 32, 64 and 80 give 32, 32, 16 and 0 characters, with length bytes 0xA3, 0xA3, 0x93
  // and 0x83.
  size_t start = std::min<size_t>(offset, capabilities_.size());
  size_t count = std::min(fragment_size_, capabilities_.size() - start);
  // Echoes the offset as asked, not the limited `start`.
  uint16_t echoed = fault_ == Fault::kWrongEcho ? static_cast<uint16_t>(offset + 1) : offset;
  std::vector<uint8_t> reply = {kDisplayAddress, static_cast<uint8_t>(0x80 | (count + 3)), 0xE3,
                                static_cast<uint8_t>(echoed >> 8),
                                static_cast<uint8_t>(echoed & 0xFF)};
  reply.insert(reply.end(), capabilities_.begin() + static_cast<std::ptrdiff_t>(start),
               capabilities_.begin() + static_cast<std::ptrdiff_t>(start + count));
  uint8_t checksum = xor_of(reply, kReplyChecksumSeed);
  if (fault_ == Fault::kBadChecksum) checksum ^= 0x01;
  reply.push_back(checksum);
  return reply;
}

}  // namespace platform::i2c::testing
