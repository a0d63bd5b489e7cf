/*
 * Finds external monitors under a sysfs DRM folder and carries raw messages to them over Linux i2c
 * devices. external_displays filters the connectors by type, status and EDID, then pairs each one
 * left with the device path of its data channel. open_bus turns such a path into a Bus whose reads
 * and writes are single I2C_RDWR calls. The two halves share no state; the path in a Display is
 * what links them.
 */
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "common/files.h"
#include "platform/displays/edid.h"
#include "platform/i2c/i2c.h"

namespace platform::i2c {

namespace {

namespace fs = std::filesystem;

// An open /dev/i2c-N, closed with the object.
class DevBus final : public Bus {
 public:
  explicit DevBus(int fd) : fd_(fd) {}
  ~DevBus() override { ::close(fd_); }
  DevBus(const DevBus&) = delete;
  DevBus& operator=(const DevBus&) = delete;

  bool write(uint8_t chip, uint8_t offset, std::span<const uint8_t> bytes) override {
    // An i2c_msg has no field for the offset, so it travels as the first data byte: offset 0x51
    // and 4 bytes become one message of 5. Sending it separately would split the message in two on
    // the wire.
    std::vector<uint8_t> message;
    message.reserve(bytes.size() + 1);
    message.push_back(offset);
    message.insert(message.end(), bytes.begin(), bytes.end());
    i2c_msg part{};
    part.addr = chip;
    part.flags = 0;
    part.len = static_cast<uint16_t>(message.size());
    part.buf = message.data();
    return transfer(part);
  }

  // The offset is not sent: this is a bare read from the chip's address, so what arrives depends
  // on the message written before.
  bool read(uint8_t chip, uint8_t /*offset*/, std::span<uint8_t> into) override {
    i2c_msg part{};
    part.addr = chip;
    part.flags = I2C_M_RD;
    part.len = static_cast<uint16_t>(into.size());
    part.buf = into.data();
    return transfer(part);
  }

 private:
  bool transfer(i2c_msg& part) {
    i2c_rdwr_ioctl_data data{};
    data.msgs = &part;
    data.nmsgs = 1;
    int result;
    do {
      result = ::ioctl(fd_, I2C_RDWR, &data);
    } while (result < 0 && errno == EINTR);
    // I2C_RDWR returns the number of messages carried out, so success with one message is exactly
    // 1. A call interrupted by a signal is repeated whole; other errors give false.
    return result == 1;
  }

  int fd_;
};

// The first line of a sysfs attribute; empty when it cannot be read.
std::string read_line(const fs::path& path) {
  auto text = tavlo::read_file(path).bytes;
  // Without a line feed find gives npos, and substr keeps the whole text.
  return text.substr(0, text.find('\n'));
}

// "card0-HDMI-A-1" -> "HDMI-A": the connector's type without its card and its number.
std::string connector_type(const std::string& connector) {
  auto first = connector.find('-');
  auto last = connector.rfind('-');
  // With a single dash both searches find the same one, so "card0-HDMI" has an empty type, which
  // built_in does not match.
  if (first == std::string::npos || last <= first) return {};
  return connector.substr(first + 1, last - first - 1);
}

bool built_in(const std::string& type) {
  return type == "eDP" || type == "LVDS" || type == "DSI";
}

// The i2c adapter name ("i2c-5") of a connector's data channel: the target of its `ddc` link, or
// for DisplayPort the i2c-N folder the AUX channel adds under the connector.
std::optional<std::string> ddc_adapter(const fs::path& connector) {
  std::error_code error;
  // Only the link's text is read, so its target need not exist: "../../../i2c-5" gives "i2c-5".
  auto target = fs::read_symlink(connector / "ddc", error);
  if (!error) return target.filename().string();
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(connector, error)) {
    auto name = entry.path().filename().string();
    if (name.starts_with("i2c-")) found.push_back(name);
  }
  if (found.empty()) return std::nullopt;
  // Folder order is unspecified; sorting makes the choice repeatable when several entries match.
  std::sort(found.begin(), found.end());
  return found.front();
}

}  // namespace

std::unique_ptr<Bus> open_bus(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // Only opening is checked here. An ordinary file also gives a Bus, whose transfers then fail.
  if (fd < 0) return nullptr;
  return std::make_unique<DevBus>(fd);
}

std::optional<std::string> edid_monitor_name(std::span<const uint8_t> edid) {
  auto identity =
      platform::displays::read_edid({reinterpret_cast<const char*>(edid.data()), edid.size()});
  if (!identity || identity->name.empty()) return std::nullopt;
  return identity->name;
}

std::vector<Display> external_displays(const fs::path& drm, const fs::path& dev) {
  std::vector<fs::path> connectors;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(drm, error)) {
    auto name = entry.path().filename().string();
    // Connectors are "card<N>-<type>-<n>"; the cards themselves have no dash.
    if (name.starts_with("card") && name.find('-') != std::string::npos) {
      connectors.push_back(entry.path());
    }
  }
  // Fixes the order of the result, which would otherwise follow the folder's unspecified order.
  std::sort(connectors.begin(), connectors.end());

  std::vector<Display> displays;
  for (const auto& connector : connectors) {
    auto connector_name = connector.filename().string();
    if (built_in(connector_type(connector_name))) continue;
    if (read_line(connector / "status") != "connected") continue;
    auto identity = platform::displays::read_edid(tavlo::read_file(connector / "edid").bytes);
    // A Display needs a name and an adapter, so a connector lacking either is skipped; the serial
    // may be empty.
    if (!identity || identity->name.empty()) continue;
    auto adapter = ddc_adapter(connector);
    if (!adapter) continue;
    displays.push_back({connector_name, identity->name, dev / *adapter, identity->serial});
  }
  return displays;
}

}  // namespace platform::i2c
