#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/files.h"
#include "common/result.h"

namespace tavlo {

// One process at a time per lock file: the holder keeps an exclusive flock on the file for as
// long as it lives (the kernel drops it however the process ends) and writes a short text of its
// own inside (its process id, its bundle), so that others can tell who runs.
struct LockAttempt {
  // Held while valid; close-on-exec, so that no program the holder starts keeps the lock after it.
  UniqueFd fd;
  // When another process holds the lock: what it wrote ("" when it has written nothing yet).
  std::optional<std::string> holder;
};

// Tries once to take the lock at `path` (the file made 0600 and its folder 0700 when missing) and
// writes `content` into it. Fails when the file cannot be opened or locked at all.
Result<LockAttempt> take_instance_lock(const std::string& path, std::string_view content);

// What the holder of the lock at `path` wrote, while some process holds it; nothing when none
// does or the file is missing. Briefly takes a shared lock to find out, so that a process taking
// the lock at that very moment may find it held: `take_instance_lock` callers that must not give
// up on that try again shortly.
std::optional<std::string> instance_lock_holder(const std::string& path);

// The process id a holder wrote: decimal digits, then at most a line feed.
std::optional<pid_t> pid_in_lock_text(std::string_view text);

// The daemon's lock: `tavlod.lock` in the application support folder, holding its process id.
std::string daemon_lock_path();

}  // namespace tavlo
