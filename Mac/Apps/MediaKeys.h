#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "Mac/API/LocalAPI.h"
#include "platform/input/input.h"

namespace tavlo {

// POST /api/media {"action"}: presses the Mac's play/pause, next-track or previous-track key for
// the phone, as if the user had pressed it on the keyboard. Stateless; the route posts through one
// desktop of its own, one request at a time.
class MediaKeys {
 public:
  static void registerRoutes(LocalAPI& api);

  // The special-key code of an action: "playpause" 16, "next" 17, "previous" 18, matched exactly;
  // nothing for any other name.
  static std::optional<uint16_t> keyCode(std::string_view action);
  // The key-down and key-up events of one media key: system-defined events of the auxiliary
  // control buttons, the key in the high half of data1 and its state above the low byte.
  static std::array<platform::input::Event, 2> events(uint16_t keyCode);
  // Posts both events of the body's action on `desktop`; 400 "unknown action" otherwise.
  static APIResponse media(const APIRequest& request, platform::input::Desktop& desktop);
};

}  // namespace tavlo
