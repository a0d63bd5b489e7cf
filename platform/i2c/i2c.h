#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

// The I2C bus of a monitor's display data channel, over which DDC/CI messages travel.
namespace platform::i2c {

// One monitor's bus. Transfers block; a bus is used by one thread at a time.
class Bus {
 public:
  virtual ~Bus() = default;
  // Sends `offset` followed by `bytes` to the device at the 7-bit address `chip`. False when the
  // transfer failed (no acknowledgement, bus error).
  virtual bool write(uint8_t chip, uint8_t offset, std::span<const uint8_t> bytes) = 0;
  // Reads `into.size()` bytes from the device at `chip`. DDC/CI replies come without a register
  // address, so `offset` only names the sub-address the reply belongs to. False when the transfer
  // failed; `into` then holds nothing meaningful.
  virtual bool read(uint8_t chip, uint8_t offset, std::span<uint8_t> into) = 0;
};

// The i2c-dev device at `path` (such as /dev/i2c-5); nothing when it cannot be opened.
std::unique_ptr<Bus> open_bus(const std::filesystem::path& path);

// A connected external monitor: the product name from its EDID and the i2c-dev device of its
// display data channel.
struct Display {
  std::string connector;  // the DRM connector, such as "card0-HDMI-A-1"
  std::string name;       // the EDID's monitor name, such as "ZENTA U27Q"
  std::filesystem::path bus;
  std::string serial;  // the EDID's serial number; empty when it gives none
};

// The external monitors connected now that have a name and a data channel, in connector order.
// Built-in panels (eDP, LVDS, DSI) are left out. `drm` is the DRM class folder and `dev` the
// device folder, which tests point at fixture trees.
std::vector<Display> external_displays(const std::filesystem::path& drm = "/sys/class/drm",
                                       const std::filesystem::path& dev = "/dev");

// The monitor name of an EDID block (its display descriptor 0xFC), trimmed; nothing when the
// block is not an EDID or names no monitor.
std::optional<std::string> edid_monitor_name(std::span<const uint8_t> edid);

}  // namespace platform::i2c
