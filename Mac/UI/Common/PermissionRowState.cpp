/*
 * Decides what a permission row shows, without touching a widget. make() is a chain of early
 * returns over its arguments, and hintText() supplies the instruction for the last outcome, a
 * permission asked for and still missing. Neither keeps anything between calls.
 */
#include "Mac/UI/Common/PermissionRowState.h"

namespace tavlo {
namespace {

// From this version on, the accessibility page is called Device Control and Data Access.
constexpr SystemVersion kDeviceControlPage{27, 0, 0};

}  // namespace

PermissionRowState PermissionRowState::make(Permission permission, bool granted,
                                            const std::set<Permission>& asked,
                                            const std::optional<SystemVersion>& system,
                                            const std::optional<std::string>& unavailable) {
  PermissionRowState state;
  // Set before the early returns, so the badge doesn't depend on the outcome.
  state.showsOptionalBadge = permissionInfo(permission).isOptional;
  // Tested first: a grant wins over a reason in `unavailable` and over an earlier request.
  if (granted) {
    state.control = Control::allowed;
    return state;
  }
  // A button here would do nothing; the reason says what would help instead.
  if (unavailable) {
    state.control = Control::unavailable;
    state.unavailableReason = *unavailable;
    return state;
  }
  if (!asked.contains(permission)) {
    // `control` keeps its default here, Control::allow.
    state.buttonTitle = "Allow…";
    return state;
  }
  state.control = Control::openSettings;
  state.buttonTitle = "Open Settings…";
  state.showsHint = true;
  state.hint = hintText(permission, system);
  state.showsRelaunch = permission == Permission::screenRecording;
  return state;
}

std::string PermissionRowState::hintText(Permission permission,
                                         const std::optional<SystemVersion>& system) {
  switch (permission) {
    case Permission::screenRecording:
      return "In System Settings, turn on **Tavlo** under Screen & System Audio Recording. macOS "
             "then offers to quit and reopen Tavlo: let it.";
    case Permission::accessibility:
      // Versions compare by major, then minor, then patch: 26.9.9 is below 27.0.0 and 27.0.1 is
      // above it. An unknown version gets the older name.
      if (system && *system >= kDeviceControlPage) {
        return "In System Settings, turn on **Tavlo** under Device Control and Data Access.";
      }
      return "In System Settings, turn on **Tavlo** under Accessibility.";
    case Permission::fullDiskAccess:
      return "In System Settings, turn on **Tavlo** under Full Disk Access.";
    case Permission::automation:
      return "In System Settings, turn on the switch under **Tavlo** in Automation.";
  }
  // Reached only by a value that is none of the enumerators above.
  return "";
}

}  // namespace tavlo
