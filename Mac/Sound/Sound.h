#pragma once

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace platform::sound {
class SoundDevices;
}

namespace tavlo {

// The phone's view of the Mac's sound devices: GET /api/sound lists the outputs and inputs, POST
// /api/sound switches the default output and input. Stateless: every answer is read from the sound
// server when asked. Handlers may run on any thread.
//
// Sound state: {"outputs": [device], "inputs": [device], "inputPinned"}, a device being {"uid",
// "name", "transport", "current"}; `inputPinned` says whether the application that pins the Mac's
// input device is running.
class Sound {
 public:
  static void registerRoutes(LocalAPI& api, platform::sound::SoundDevices& devices);

  // The device records of one direction, by name without regard to case (equal names keep the
  // sound server's order).
  static nlohmann::ordered_json list(platform::sound::SoundDevices& devices, bool input);
  static nlohmann::ordered_json json(platform::sound::SoundDevices& devices);
  // POST /api/sound {"output"?, "input"?}: the output first, then the input, each by its uid
  // among the devices of its direction; an unknown output answers 404 and leaves the input alone,
  // an unknown input answers 404 after the output changed. Answers the state read afresh.
  static APIResponse set(const APIRequest& request, platform::sound::SoundDevices& devices);
};

}  // namespace tavlo
