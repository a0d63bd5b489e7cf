#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavlo {

// The four privacy permissions the app needs, in the order the permission lists show them.
enum class Permission { screenRecording, accessibility, fullDiskAccess, automation };

// What the app says about a permission.
struct PermissionInfo {
  std::string_view rawValue;  // its stored name, also its id
  bool isOptional = false;
  std::string_view title;
  std::string_view description;
  std::string_view symbol;  // the symbol image of its tile
  std::string_view tint;    // the colour of its tile, by system colour name
  // The anchor of its System Settings page.
  std::string_view settingsAnchor;
};

inline constexpr std::array<Permission, 4> kAllPermissions = {
    Permission::screenRecording, Permission::accessibility, Permission::fullDiskAccess,
    Permission::automation};
inline constexpr std::array<Permission, 2> kRequiredPermissions = {Permission::screenRecording,
                                                                   Permission::accessibility};
inline constexpr std::array<Permission, 2> kOptionalPermissions = {Permission::fullDiskAccess,
                                                                   Permission::automation};

const PermissionInfo& permissionInfo(Permission permission);
// The permission whose raw value is exactly `rawValue`.
std::optional<Permission> permissionFromRawValue(std::string_view rawValue);
// The URL of the permission's System Settings page.
std::string settingsPageURL(Permission permission);

}  // namespace tavlo
