#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::i2c {
class Bus;
}

namespace tavlo {

// The line to one external monitor's DDC/CI interface: Set VCP Feature, Get VCP Feature and the
// Capabilities Request over the monitor's I2C bus. It holds no monitor state and caches nothing;
// every call goes to the monitor. Calls block (they wait between packets), and are made only
// from the monitors' serial job queue, so one transfer at a time is on a bus. Failures are plain
// false or absent results; nothing is logged here.
class DDCChannel final {
 public:
  // How a channel waits between packets; tests record the waits instead of taking them.
  using Sleeper = std::function<void(std::chrono::milliseconds)>;

  // VCP codes the app uses.
  static constexpr uint8_t kInputSource = 0x60;  // the input code is the low byte
  static constexpr uint8_t kBrightness = 0x10;
  static constexpr uint8_t kVolume = 0x62;
  static constexpr uint8_t kPowerMode = 0xD6;  // 1 on, 4 standby

  DDCChannel(std::string name, std::unique_ptr<platform::i2c::Bus> bus, Sleeper sleeper = {},
             std::string serial = {});
  ~DDCChannel();
  DDCChannel(const DDCChannel&) = delete;
  DDCChannel& operator=(const DDCChannel&) = delete;

  // One channel per connected external monitor that has a product name and a data channel, in
  // connector order. Two monitors of one model give two channels of the same name.
  static std::vector<std::shared_ptr<DDCChannel>> all();

  // The monitor's product name: the key by which discovery pairs channels with configured
  // monitors.
  const std::string& name() const { return name_; }
  // The monitor's serial number, which tells two monitors of one name apart; empty when it gives
  // none.
  const std::string& serial() const { return serial_; }

  // Sets the feature `code` to `value`, sending the message twice; true when the monitor took
  // either send. Nothing is read back.
  bool write(uint8_t code, uint16_t value);
  // The feature's (current, maximum), asking up to `attempts` times (callers pass 3); absent when
  // no attempt gave a valid reply, and at once, with no bus traffic, for 0 or a negative count.
  std::optional<std::pair<uint16_t, uint16_t>> read(uint8_t code, int attempts);
  // The monitor's MCCS capability string, fetched fragment by fragment; absent when it does not
  // name `vcp`.
  std::optional<std::string> capabilities();

 private:
  bool send(const std::vector<uint8_t>& message);
  void sleep(std::chrono::milliseconds duration);

  std::string name_;
  std::string serial_;
  std::unique_ptr<platform::i2c::Bus> bus_;
  Sleeper sleeper_;
};

}  // namespace tavlo
