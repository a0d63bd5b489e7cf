#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// The phone's lock and power actions: lock the screen, sleep, restart, shut down, log out, and
// the restart and shut-down dialogs. Each route answers first and acts a moment later, so the
// phone hears back before the screen locks or the machine goes: the lock 0.2 s after the reply,
// on the GUI thread; the power actions 1.0 s after it, on the blocking pool, where a slow answer
// holds up nothing else. A restart or shut-down is first put to the power service, and a dialog
// shown before the reply: what this Mac cannot do is refused with the reason (501 where nothing
// here offers it, else 500) instead of being promised. Stateless; handlers may run on any thread.
class SystemRoutes {
 public:
  // POST /api/mac {"action": "lock"} and POST /api/power/mac {"action"}.
  static void registerRoutes(LocalAPI& api);
  static APIResponse lock(const APIRequest& request);
  static APIResponse power(const APIRequest& request);

  // The status of the login window's answer to the core event `code`: 0 for success.
  static int32_t sendToLoginWindow(uint32_t code);
  // A four-character code as a number, the first character in the high byte.
  static uint32_t fourCC(std::string_view text);

  // Where the delayed actions run: `work` after `delay`, on the GUI thread when `onMain`, else on
  // the blocking pool. Tests put their own in place to see the delay and run the work themselves.
  using Scheduler =
      std::function<void(std::chrono::milliseconds delay, bool onMain, std::function<void()> work)>;
  static void setScheduler(Scheduler scheduler);
};

}  // namespace tavlo
