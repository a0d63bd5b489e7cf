#include "platform/sound/sound.h"

#include <cstdlib>
#include <string_view>

namespace platform::sound {

namespace {

// How a property's value is matched.
enum class Match { exact, prefix };

struct TransportRule {
  std::string_view property;
  std::string_view value;
  Match match;
  std::string_view transport;
};

// The first rule that holds decides. The sound server names a device's connection in "device.bus"
// and its driver in "device.api"; HDMI and DisplayPort outputs are profiles of a sound card whose
// names begin "hdmi"; null, combined and filtering devices are of class "abstract" or "filter";
// a sound card on the computer's own buses is built in. Anything else (FireWire, Thunderbolt,
// network sinks but AirPlay's) is "other".
constexpr TransportRule kTransportRules[] = {
    {"device.api", "raop", Match::exact, "airplay"},
    {"device.api", "bluez", Match::exact, "bluetooth"},
    {"device.bus", "bluetooth", Match::exact, "bluetooth"},
    {"device.bus", "usb", Match::exact, "usb"},
    {"device.profile.name", "hdmi", Match::prefix, "display"},
    {"device.class", "abstract", Match::exact, "virtual"},
    {"device.class", "filter", Match::exact, "virtual"},
    {"device.form_factor", "internal", Match::exact, "builtin"},
    {"device.bus", "pci", Match::exact, "builtin"},
    {"device.bus", "platform", Match::exact, "builtin"},
};

class StandIn final : public SoundDevices {
 public:
  std::vector<Device> devices(Direction) override { return {}; }
  bool set_default(Direction, const std::string&) override { return false; }
  std::optional<MainOutput> main_output() override { return std::nullopt; }
  void set_main_volume(double) override {}
  void set_main_muted(bool) override {}
};

}  // namespace

std::string transport_kind(
    const std::function<std::optional<std::string>(std::string_view)>& property) {
  for (const auto& rule : kTransportRules) {
    auto value = property(rule.property);
    if (!value) continue;
    bool holds = rule.match == Match::exact ? *value == rule.value : value->starts_with(rule.value);
    if (holds) return std::string(rule.transport);
  }
  return "other";
}

SoundDevices& SoundDevices::shared() {
  static SoundDevices* devices = create().release();
  return *devices;
}

std::unique_ptr<SoundDevices> SoundDevices::create() {
  const char* choice = std::getenv("TAVLO_SOUND");
  if (choice && std::string_view(choice) == "stand-in") return create_stand_in();
  return create_pulse();
}

std::unique_ptr<SoundDevices> create_stand_in() {
  return std::make_unique<StandIn>();
}

}  // namespace platform::sound
