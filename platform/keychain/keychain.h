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
tavlo::Result<void> write(std::string_view service, std::string_view account,
                          std::string_view data);
tavlo::Result<void> remove(std::string_view service, std::string_view account);

// The folder that holds every service's items.
std::string store_dir();

// Removes the temporary files that writes of `service`'s items left behind when they were cut
// off (a kill during a save), once they are a minute old. Called at the daemon's start.
void remove_stale_temporaries(std::string_view service);

// What the file routes answer, with 403, for a path these two refuse.
inline constexpr std::string_view kOutOfReach =
    "Tavlo keeps its keys in that folder, so it can't be reached from the phone.";

// Whether the absolute path `path` is the store's folder or lies inside it: judged on the path as
// written and again with every symbolic link in it resolved (for a path that does not exist yet,
// in its longest existing part). The phone's file routes refuse such paths.
bool is_inside_store(std::string_view path);
// The same, or `path` is a folder that holds the store: moving, copying or deleting it would
// take the secrets along.
bool touches_store(std::string_view path);

}  // namespace platform::keychain
