#include "platform/displays/display_power.h"

#include <cstdlib>
#include <string_view>

namespace platform::displays {

DisplayPower& DisplayPower::shared() {
  // Never destroyed: its watcher may still run while static objects go away.
  static DisplayPower* power = create().release();
  return *power;
}

std::unique_ptr<DisplayPower> DisplayPower::create() {
  const char* choice = std::getenv("TAVLO_DISPLAY_POWER");
  if (choice && std::string_view(choice) == "stand-in") return create_stand_in();
  if (auto x11 = create_x11("")) return x11;
  return create_stand_in();
}

std::optional<DisplayState> identify_edid(const std::string& edid) {
  // Bytes 8-9: the manufacturer id, big-endian; bytes 10-11: the product code, little-endian.
  constexpr std::size_t kHeader = 12;
  if (edid.size() < kHeader) return std::nullopt;
  auto byte = [&](std::size_t at) { return uint32_t(uint8_t(edid[at])); };
  DisplayState state;
  state.vendor = (byte(8) << 8) | byte(9);
  state.model = byte(10) | (byte(11) << 8);
  return state;
}

}  // namespace platform::displays
