#pragma once

#include <optional>
#include <string>

#include "common/files.h"

namespace tavlo {

// One running copy of the app per user: the running copy holds an exclusive lock on a file in the
// application support folder for as long as it lives, with its bundle path written inside, so a
// later copy can tell who runs. The lock goes with the process, however it ends.
class InstanceLock {
 public:
  // Tries to take the lock at `path` for a copy whose bundle is `bundle` ("" without one).
  InstanceLock(const std::string& path, const std::string& bundle);
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // The lock file of this user's app: `.app.lock` in the application support folder.
  static std::string defaultPath();

  // When another copy holds the lock: its bundle path, "?" when it wrote none. Nothing when this
  // object holds the lock, or when the lock file could not be used at all (then this copy runs).
  const std::optional<std::string>& other() const { return other_; }

 private:
  UniqueFd fd_;
  std::optional<std::string> other_;
};

}  // namespace tavlo
