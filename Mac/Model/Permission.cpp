/*
 * Holds the fixed table of names, texts and settings anchors for the permissions, and looks it up
 * by enumerator or by stored name. An enumerator's value is its index in the table, so reordering
 * one without the other would pair permissions with the wrong texts.
 */
#include "Mac/Model/Permission.h"

namespace tavlo {
namespace {

// In the order of the enumeration.
constexpr std::array<PermissionInfo, 4> kInfo = {{
    {"screenRecording", false, "Screen Recording",
     "Shows this Mac's screen and windows on your iPhone.", "rectangle.inset.filled.badge.record",
     "indigo", "Privacy_ScreenCapture"},
    {"accessibility", false, "Accessibility", "Lets your iPhone move the pointer, click and type.",
     "accessibility", "blue", "Privacy_Accessibility"},
    {"fullDiskAccess", true, "Full Disk Access",
     "Files and Terminal reach every folder, without macOS asking at the Mac each time.",
     "externaldrive.fill", "gray", "Privacy_AllFiles"},
    {"automation", true, "Automation",
     "Restart, shut down or log out when you ask from your iPhone.", "power", "gray",
     "Privacy_Automation"},
}};

constexpr std::string_view kSettingsPrefix =
    "x-apple.systempreferences:com.apple.preference.security?";

}  // namespace

const PermissionInfo& permissionInfo(Permission permission) {
  return kInfo[std::size_t(permission)];
}

std::optional<Permission> permissionFromRawValue(std::string_view rawValue) {
  for (auto permission : kAllPermissions) {
    // Compared whole and by case: "automation" is found, "AUTOMATION" and an empty text are not.
    if (permissionInfo(permission).rawValue == rawValue) return permission;
  }
  return std::nullopt;
}

std::string settingsPageURL(Permission permission) {
  // The anchor follows the question mark directly, as in "...security?Privacy_AllFiles".
  return std::string(kSettingsPrefix) + std::string(permissionInfo(permission).settingsAnchor);
}

}  // namespace tavlo
