#pragma once

#include "platform/permissions/permissions.h"

namespace platform::permissions {

// Screen recording and accessibility as the X display grants them, which the stand-in shares:
// the display is all there is to either on Linux.
class DisplayPermissions : public Permissions {
 public:
  bool screen_recording() override;
  bool request_screen_recording() override { return screen_recording(); }
  bool accessibility() override;
  void prompt_accessibility() override {}

 protected:
  // Why screen recording or accessibility is missing; nothing when granted.
  std::optional<std::string> display_unavailable(Kind kind);
};

}  // namespace platform::permissions
