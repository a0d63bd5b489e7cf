#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/i2c/i2c.h"

namespace platform::i2c::testing {

// A monitor's DDC/CI side: it checks each message's checksum, answers Get VCP Feature and
// Capabilities Request as a monitor does, applies Set VCP Feature, and can be told to misbehave.
// Thread-safe; one object stands for one monitor's bus.
class SimulatedMonitor final : public Bus {
 public:
  enum class Fault {
    kNone,
    kSilent,           // every transfer fails
    kSilentReplies,    // messages are taken, replies never come
    kBadChecksum,      // replies' checksums are off by one bit
    kUnsupported,      // Get VCP replies carry result code 1
    kWrongEcho,        // replies echo another VCP code or capability offset
    kFirstWriteFails,  // the first message sent fails, later ones go through
  };

  struct Feature {
    uint16_t current = 0;
    uint16_t maximum = 0;
  };

  // `features` by VCP code; `capabilities` is handed out 32 bytes per fragment.
  SimulatedMonitor(std::map<uint8_t, Feature> features, std::string capabilities);

  void set_fault(Fault fault);
  // Bytes of capability data per reply fragment (1..32).
  void set_fragment_size(size_t size);
  // The next `messages` Set VCP Feature messages are acknowledged but not applied, as by a monitor
  // that is busy; a channel sends each write twice.
  void ignore_sets(int messages);

  std::optional<Feature> feature(uint8_t code) const;
  // Messages received with a good checksum at the DDC/CI address, and every message sent.
  int messages_received() const;
  int transfers_attempted() const;
  std::vector<std::vector<uint8_t>> sent() const;

  bool write(uint8_t chip, uint8_t offset, std::span<const uint8_t> bytes) override;
  bool read(uint8_t chip, uint8_t offset, std::span<uint8_t> into) override;

 private:
  std::vector<uint8_t> vcp_reply(uint8_t code) const;
  std::vector<uint8_t> capabilities_reply(uint16_t offset) const;

  mutable std::mutex mutex_;
  std::map<uint8_t, Feature> features_;
  std::string capabilities_;
  size_t fragment_size_ = 32;
  Fault fault_ = Fault::kNone;
  int received_ = 0;
  int attempted_ = 0;
  bool first_write_done_ = false;
  int sets_to_ignore_ = 0;
  std::vector<std::vector<uint8_t>> sent_;
  std::vector<uint8_t> pending_reply_;
};

}  // namespace platform::i2c::testing
