#pragma once

#include <set>
#include <string>

#include "Mac/Model/Permission.h"

namespace tavlo {

// A version of the operating system, for texts that name what a version calls a setting.
struct SystemVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  auto operator<=>(const SystemVersion&) const = default;
};

// What one permission row shows, from the permission, whether it is granted now, whether this
// computer can give it at all, and whether the user has already asked for it from this list.
struct PermissionRowState {
  enum class Control { allowed, allow, openSettings, unavailable };

  Control control = Control::allow;
  // "Allow…" or "Open Settings…"; empty once granted.
  std::string buttonTitle;
  bool showsOptionalBadge = false;
  // The instruction under the row, with the product name in bold (**Tavlo**), shown only while
  // asked for and not granted.
  bool showsHint = false;
  std::string hint;
  // "Quit & Reopen Tavlo" under the hint: screen recording is only seen by a new process.
  bool showsRelaunch = false;
  // "Not available" in place of a button, and why, as plain text, while the permission is
  // missing and nothing the row could do would change that.
  std::string unavailableReason;

  // `system` is the version the hint is written for; none when unknown. `unavailable` is why
  // this computer can't give the permission, when it can't.
  static PermissionRowState make(Permission permission, bool granted,
                                 const std::set<Permission>& asked,
                                 const std::optional<SystemVersion>& system,
                                 const std::optional<std::string>& unavailable = std::nullopt);
  // The instruction for `permission` on `system`.
  static std::string hintText(Permission permission, const std::optional<SystemVersion>& system);
};

}  // namespace tavlo
