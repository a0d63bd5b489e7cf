#pragma once

#include <memory>
#include <optional>
#include <string>

// The system's sound devices as the app drives them: the default output's name, volume and mute.
namespace platform::sound {

struct MainOutput {
  std::string name;   // the device's name as the user sees it
  double volume = 0;  // the main volume, 0 to 1
  bool muted = false;
};

// Thread-safe; each call asks the sound server afresh and gives up after a second.
// Selection happens once, at the first call of `shared()` (see `create()`).
class SoundDevices {
 public:
  virtual ~SoundDevices() = default;

  // The default output device; nothing when the system has none.
  virtual std::optional<MainOutput> main_output() = 0;
  // Sets the default output's main volume, clamped to 0..1 (a value that is not a number is 0);
  // above 0 it also unmutes. Failures are ignored.
  virtual void set_main_volume(double volume) = 0;
  // Mutes or unmutes the default output. Failures are ignored.
  virtual void set_main_muted(bool muted) = 0;

  static SoundDevices& shared();
  // PulseAudio (the server the environment names, as its own clients find it);
  // `TAVLO_SOUND=stand-in` selects the stand-in (tests).
  static std::unique_ptr<SoundDevices> create();
};

std::unique_ptr<SoundDevices> create_pulse();
// No sound device at all.
std::unique_ptr<SoundDevices> create_stand_in();

}  // namespace platform::sound
