/*
 * Turns one attempt at the lock into three outcomes: taken, with the descriptor kept as long as
 * this object; held elsewhere, with the holder noted; or failed, which is logged and leaves both
 * members empty.
 */
#include "Mac/Setup/InstanceLock.h"

#include "Mac/Core/AppLog.h"
#include "common/files.h"
#include "common/instance_lock.h"

namespace tavlo {

InstanceLock::InstanceLock(const std::string& path, const std::string& bundle) {
  auto attempt = take_instance_lock(path, bundle);
  if (!attempt) {
    log("couldn't check for another running Tavlo: " + attempt.error().message);
    return;
  }
  if (attempt->holder) {
    other_ = attempt->holder->empty() ? "?" : *attempt->holder;
    return;
  }
  fd_ = std::move(attempt->fd);
}

std::string InstanceLock::defaultPath() {
  return join_path(app_support_dir(), ".app.lock");
}

}  // namespace tavlo
