#pragma once

#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json_fwd.hpp>

#include "Mac/Terminal/Backends/VazControl.h"

namespace tavlo {

// The phone's list of Vaz's terminals, read over a control connection of its own: Vaz's sessions
// in Vaz's order, each {"id", "label", "activeWindow", "windows": [{"id", "label", "focused",
// "panes": [{"id", "label", "title", "cwd", "rect"?}]}]}, with only the windows that hold a
// terminal block, panes in screen order (top to bottom, then left to right), and folders inside
// the home folder written with "~".
class VazCatalog {
 public:
  // The block creator whose blocks are terminals.
  static constexpr const char* kTerminalCreator = "com.superlogical.terminal";

  // Lists on `executor` (the terminal queue) and calls `done` there once: nothing when the
  // listing failed as a whole, otherwise the list (possibly empty).
  static void fetch(boost::asio::any_io_executor executor,
                    std::function<void(std::optional<nlohmann::json>)> done,
                    VazControl::Options options = {});
};

}  // namespace tavlo
