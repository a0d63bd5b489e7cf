#pragma once

#include <string>

#include "common/result.h"

namespace platform::workspace {

// The outcome of asking the session bus's file manager to show an item.
enum class ShowItemsOutcome { kShown, kNoFileManager, kFailed };
struct ShowItemsAnswer {
  ShowItemsOutcome outcome = ShowItemsOutcome::kNoFileManager;
  std::string problem;  // what went wrong, when it failed
};

// Calls org.freedesktop.FileManager1.ShowItems([uri], "") on the session bus
// (DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus). No bus, or no file manager on it or
// activatable by it, is kNoFileManager; an error reply is kFailed.
ShowItemsAnswer show_items(const std::string& uri);

}  // namespace platform::workspace
