#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"
#include "common/geometry.h"

namespace tavlo {

// The phone's actions on one window of another application: bring it to the front, minimise it,
// toggle full screen, move it to another display, tile it on its display (halves, quarters,
// filled, centred) and put it back, or close it. Every rectangle is a window's outer frame in the
// global display space.
//
// All window work, of the route and of `putBack`, runs one piece at a time under one lock (the
// "window-actions" queue); the route's handler runs on the local API's blocking pool and waits for
// its turn. The frames from before the first tile of each window are remembered for "restore"
// until the process ends.
class WindowActions {
 public:
  // POST /api/windows/action {"id", "action", "display", "layout"}.
  static void registerRoutes(LocalAPI& api);
  static APIResponse action(const APIRequest& request);

  // The minimised standard windows of other processes, in the window manager's order:
  // [{"id", "title", "app", "x": 0, "y": 0, "w": 0, "h": 0, "minimized": true, "appPath"?}].
  static nlohmann::ordered_json minimized();
  // Moves each window to its frame; windows that are gone are skipped.
  static void putBack(const std::map<uint32_t, Rect>& frames);

  // The frame `layout` gives inside `area` (a display's usable part) with `margin` around and
  // between tiles, for a window whose frame is `current`; made integral. Nothing for an unknown
  // layout.
  static std::optional<Rect> tiled(const std::string& layout, const Rect& area, const Rect& current,
                                   double margin);
  // The smallest rectangle with whole-number edges that holds `rect`.
  static Rect integral(const Rect& rect);

  // How long "close" waits before it looks whether the window went or asks something (the
  // default, 0.6 s, gives an application time to answer).
  static void setCloseWait(std::chrono::milliseconds wait);
};

}  // namespace tavlo
