#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The system's sound devices as the app drives them: the outputs and inputs and which of each is
// the default, and the default output's name, volume and mute.
namespace platform::sound {

enum class Direction { output, input };

// One output or input device.
struct Device {
  std::string uid;        // the sound server's own name for the device, which the user never sees
  std::string name;       // the device's name as the user sees it
  std::string transport;  // "airplay", "bluetooth", "builtin", "display", "virtual", "usb", "other"
  bool current = false;   // the default device of its direction
};

// The transport kind of a device from its sound-server properties ("device.bus", "device.api",
// "device.class", ...), as `property` gives them (nothing when the device has no such property).
std::string transport_kind(
    const std::function<std::optional<std::string>(std::string_view)>& property);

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

  // The devices of one direction in the server's order: for outputs its sinks, for inputs its
  // sources except the monitors of sinks. Empty when the server cannot be reached.
  virtual std::vector<Device> devices(Direction direction) = 0;
  // Makes the device `uid` the default of its direction (for an output, also where alerts play).
  // False when the server has no such device or did not take the change.
  virtual bool set_default(Direction direction, const std::string& uid) = 0;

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
