/*
 * Seeds the pause flag from the saved preference, then lets later calls overwrite it.
 */
#include "daemon/src/app_link/app_pause.h"

#include "daemon/src/core/log.h"
#include "platform/defaults/defaults.h"

namespace tavlod::app_link {

std::shared_ptr<AppPause> AppPause::from_saved_switch() {
  bool saved = platform::Defaults(platform::Defaults::kAppDomain).boolValue("paused");
  return std::make_shared<AppPause>(saved);
}

void AppPause::set(bool paused) {
  // Storing and comparing in one atomic step means two concurrent set(true) calls on false log
  // once.
  if (paused_.exchange(paused) == paused) return;
  core::log::info("tavlod::app_link", "remote access {} by the Mac app",
                  paused ? "paused" : "resumed");
}

}  // namespace tavlod::app_link
