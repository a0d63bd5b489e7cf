#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

namespace platform::keychain {

// Generic-password items in place of the macOS Keychain: one file per (service, account), mode
// 0600, in a 0700 folder of ours under the home folder
// (`Library/Keychains/tavlo/<service>/<account>`), written atomically.
//
// "Not found" and "could not read" are different answers: only "not found" may lead a caller to
// make a new secret, so that a passing read failure never replaces a key or code.
enum class ItemStatus { kFound, kNotFound, kUnreadable };

struct Item {
  ItemStatus status = ItemStatus::kNotFound;
  std::string data;     // the item's value when found
  std::string problem;  // why it could not be read
};

Item read(std::string_view service, std::string_view account);
// Adds the item or replaces its data.
tavlo::Result<void> write(std::string_view service, std::string_view account, std::string_view data);
tavlo::Result<void> remove(std::string_view service, std::string_view account);

// The folder that holds every service's items.
std::string store_dir();

}  // namespace platform::keychain
