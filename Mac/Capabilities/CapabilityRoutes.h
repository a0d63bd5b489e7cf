#pragma once

#include <functional>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// GET /internal/capabilities: what the app on this Mac can do right now, the app's half of the
// capabilities document the daemon builds for the phone. Built afresh on every request, on the
// GUI thread, where the services it reads keep their state.
class CapabilityRoutes {
 public:
  // Where the values come from; each is read on the GUI thread. Missing ones read 0 or false.
  struct Sources {
    // How many monitors the monitor controller lists, and whether one of them has a game input.
    std::function<int()> monitors;
    std::function<bool()> gameMode;
    // Whether the Home Assistant connection is up.
    std::function<bool()> homeAssistant;
    std::function<bool()> screenRecording;
    std::function<bool()> accessibility;
  };

  static void registerRoutes(LocalAPI& api, Sources sources);

  // {"monitors", "gameMode", "homeAssistant", "terminal": {"backend", "available"},
  //  "permissions": {"screenRecording", "accessibility"}}: exactly these five members.
  static nlohmann::ordered_json current(const Sources& sources);
};

}  // namespace tavlo
