#include "platform/sound/sound.h"

#include <cstdlib>
#include <string_view>

namespace platform::sound {

namespace {

class StandIn final : public SoundDevices {
 public:
  std::optional<MainOutput> main_output() override { return std::nullopt; }
  void set_main_volume(double) override {}
  void set_main_muted(bool) override {}
};

}  // namespace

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
