/*
 * Carries out a phone's action on one window. `action` reads the request and takes the queue's
 * lock, and `act` checks the permission, opens the desktop, finds the window and picks the helper
 * for the action; refusals come back as JSON errors with a status. `tile` shares the map of
 * earlier frames with later requests, and that map is touched only under the lock. `putBack` takes
 * the same lock for its batch of frames, while `minimized` only reads and takes none.
 */
#include "Mac/Windows/WindowActions.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "platform/defaults/defaults.h"
#include "platform/permissions/permissions.h"
#include "platform/windows/windows.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

using platform::windows::Desktop;
using platform::windows::WindowInfo;

// Where the desktop keeps whether tiles leave a margin, and how wide it is when they do.
constexpr const char* kWindowManagerDomain = "com.apple.WindowManager";
constexpr const char* kTiledMarginsKey = "EnableTiledWindowMargins";
constexpr double kTileMargin = 8;

// In milliseconds. Atomic because `setCloseWait` writes it without the queue's lock, possibly
// while a close is reading it.
std::atomic<std::chrono::milliseconds::rep> closeWait{600};

// The window-actions queue: window work happens one piece at a time, and `untiled` is touched
// only while it is held.
std::mutex& queue() {
  // Made at first use, once, even when two threads arrive together.
  static std::mutex mutex;
  return mutex;
}
std::map<uint32_t, Rect>& untiled() {
  // Keyed by window id. Tiling adds an entry and only "restore" takes one out.
  static std::map<uint32_t, Rect> frames;
  return frames;
}

APIResponse error(const std::string& message, int status = 400) {
  return APIResponse::json({{"error", message}}, status);
}
APIResponse ok(nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json body = {{"ok", true}};
  // `ok` stays first in the reply, as ordered JSON keeps insertion order and the extra keys are
  // added after it.
  body.update(extra);
  return APIResponse::json(body);
}

// A JSON number that is a whole unsigned 32-bit value; other values count as absent.
std::optional<uint32_t> number32(const nlohmann::json& body, const char* key) {
  auto value = json_number(body, key);
  // All of this comes before the cast, because converting a double outside the target's range is
  // undefined. 7.0 gives 7; 7.5, -1 and 4294967296 give nothing.
  if (!value || !std::isfinite(*value) || *value < 0 ||
      *value > double(std::numeric_limits<uint32_t>::max()) || std::floor(*value) != *value) {
    return std::nullopt;
  }
  return uint32_t(*value);
}

double area(const Rect& a, const Rect& b) {
  auto common = a.intersection(b);
  return common.width * common.height;
}

// A rectangle as large as `size` but no larger than `bounds`, centred in `bounds`.
Rect centred(const Rect& bounds, const Rect& size) {
  // A 1200 x 400 window in bounds of 1000 x 800 at the origin becomes 1000 x 400 at (0, 200): the
  // width is cut to fit and the height is kept.
  double width = std::min(bounds.width, size.width);
  double height = std::min(bounds.height, size.height);
  return Rect{bounds.x + bounds.width * 0.5 - width * 0.5,
              bounds.y + bounds.height * 0.5 - height * 0.5, width, height};
}

// The usable part of the screen that holds most of `frame`; ties keep the earlier screen, so a
// window on no screen goes to the first.
std::optional<Rect> areaAround(const Desktop& desktop, const Rect& frame) {
  std::optional<Rect> chosen;
  // Below zero, so the first screen is taken even with an overlap of 0; after that only a strictly
  // larger overlap replaces it.
  double best = -1;
  for (const auto& screen : desktop.screens()) {
    double overlap = area(screen.frame, frame);
    if (overlap > best) {
      best = overlap;
      // The overlap is measured against the whole screen, but tiles go into its usable part.
      chosen = screen.visible;
    }
  }
  return chosen;
}

APIResponse tile(const Desktop& desktop, const WindowInfo& window, const std::string& layout) {
  if (window.fullScreen) return error("Leave full screen first.");
  auto frame = desktop.frame(window.id);
  auto usable = frame ? areaAround(desktop, *frame) : std::nullopt;
  if (!frame || !usable) return error("Couldn't find where this window is.");
  // Handled before the current frame is remembered; otherwise a window that was never tiled would
  // find its own frame here instead of getting the error.
  if (layout == "restore") {
    auto remembered = untiled().find(window.id);
    if (remembered == untiled().end())
      return error("This window hasn't been arranged from the iPhone.");
    desktop.setFrame(window.id, remembered->second);
    // Forgotten once used, so the next tile remembers the frame the window has then.
    untiled().erase(remembered);
    return ok();
  }
  // The frame from before the first tile is kept however often the window is tiled after.
  untiled().emplace(window.id, *frame);
  double margin =
      platform::Defaults(kWindowManagerDomain).boolValue(kTiledMarginsKey) ? kTileMargin : 0;
  auto target = WindowActions::tiled(layout, *usable, *frame, margin);
  if (!target) return error("The Mac doesn't know that arrangement.");
  desktop.setFrame(window.id, *target);
  return ok();
}

APIResponse move(const Desktop& desktop, const WindowInfo& window,
                 std::optional<uint32_t> display) {
  std::optional<Rect> target;
  // A request without a display matches no screen and gets the same refusal as a display that is
  // gone.
  for (const auto& screen : desktop.screens()) {
    if (display && screen.id == *display) {
      target = screen.visible;
      break;
    }
  }
  if (!target) return error("That display isn't connected any more.");
  if (window.fullScreen) return error("Leave full screen first.");
  // The window keeps its size unless the display's usable part is smaller. A frame remembered by
  // `tile` is left alone, so a later "restore" also undoes this move.
  desktop.setFrame(window.id, centred(*target, desktop.frame(window.id).value_or(Rect{})));
  return ok();
}

APIResponse close(const Desktop& desktop, const WindowInfo& window) {
  if (!desktop.close(window.id)) return error("This window has no close button.");
  // The queue's lock is held through this pause, so other window work waits as well.
  std::this_thread::sleep_for(std::chrono::milliseconds(closeWait.load()));
  bool gone = !desktop.info(window.id);
  // Both values false means the window is still there and shows no dialog: the application hasn't
  // reacted within the wait.
  bool asking = !gone && !desktop.dialogsOf(window.id).empty();
  return ok({{"asking", asking}, {"closed", gone}});
}

// Expects the queue's lock to be held. Without the permission the answer is 503, without a window
// 404, and an action that can't be done gives 400.
APIResponse act(const nlohmann::json& body) {
  if (!platform::permissions::Permissions::shared().accessibility())
    return error("Tavlo needs Accessibility permission on the Mac", 503);
  auto desktop = Desktop::open();
  auto id = number32(body, "id");
  // No desktop, an unusable id and a window that has gone all end in the same 404.
  auto window = desktop && id ? desktop->info(*id) : std::nullopt;
  if (!window) return error("This window isn't open on the Mac any more.", 404);
  auto action = json_string(body, "action").value_or("");
  if (action == "raise") {
    desktop->activate(window->id);
    return ok();
  }
  if (action == "minimize") {
    if (!window->canMinimize) return error("This window can't be minimized.");
    desktop->setMinimized(window->id, true);
    return ok();
  }
  if (action == "fullscreen") {
    if (!window->canFullScreen) return error("This window can't go full screen.");
    // Brought to the front after the change: a window manager may let a state change that
    // arrives while it activates the window go unheeded (openbox does).
    desktop->setFullScreen(window->id, !window->fullScreen);
    // `window` was read before the change, so its negation below is the state just asked for, not
    // one read back from the desktop.
    desktop->activate(window->id);
    return ok({{"fullScreen", !window->fullScreen}});
  }
  if (action == "move") return move(*desktop, *window, number32(body, "display"));
  // A tile request without a layout fills the screen.
  if (action == "tile")
    return tile(*desktop, *window, json_string(body, "layout").value_or("fill"));
  if (action == "close") return close(*desktop, *window);
  return error("The Mac doesn't know that window action.");
}

}  // namespace

void WindowActions::registerRoutes(LocalAPI& api) {
  api.route("POST", "/api/windows/action", action);
}

APIResponse WindowActions::action(const APIRequest& request) {
  auto body = request.bodyObject();
  // Taken after the body is read, so that only the window work itself holds up other requests.
  std::lock_guard lock(queue());
  return act(body);
}

std::optional<Rect> WindowActions::tiled(const std::string& layout, const Rect& area,
                                         const Rect& current, double margin) {
  // The margin goes once around the area and once between tiles. With 1000 x 800 at the origin and
  // a margin of 8, the inner area is 984 x 784 at (8, 8), half its width is 488 and `right` is
  // 504. The left tile ends at 496, which leaves the same 8 in the middle.
  Rect a{area.x + margin, area.y + margin, area.width - 2 * margin, area.height - 2 * margin};
  double halfW = (a.width - margin) * 0.5;
  double halfH = (a.height - margin) * 0.5;
  // Measured back from the far edge, so right and bottom tiles end flush with the inner area.
  double right = a.maxX() - halfW;
  double bottom = a.maxY() - halfH;
  std::optional<Rect> target;
  if (layout == "fill") target = a;
  if (layout == "left") target = Rect{a.x, a.y, halfW, a.height};
  if (layout == "right") target = Rect{right, a.y, halfW, a.height};
  if (layout == "top") target = Rect{a.x, a.y, a.width, halfH};
  if (layout == "bottom") target = Rect{a.x, bottom, a.width, halfH};
  if (layout == "topLeft") target = Rect{a.x, a.y, halfW, halfH};
  if (layout == "topRight") target = Rect{right, a.y, halfW, halfH};
  if (layout == "bottomLeft") target = Rect{a.x, bottom, halfW, halfH};
  if (layout == "bottomRight") target = Rect{right, bottom, halfW, halfH};
  if (layout == "center") target = centred(a, current);
  if (!target) return std::nullopt;
  // With no margin and a width of 1001, the halves meet at 500.5; rounding outwards gives 0 to 501
  // and 500 to 1001, so they overlap by one and leave no gap.
  return integral(*target);
}

Rect WindowActions::integral(const Rect& rect) {
  // Edges are rounded, not sizes. From 10.6 with a width of 5.6, the rectangle ends at 16.2 and
  // becomes 10 to 17; rounding only the width up to 6 would end at 16 and cut it off.
  double left = std::floor(rect.minX());
  double top = std::floor(rect.minY());
  return Rect{left, top, std::ceil(rect.maxX()) - left, std::ceil(rect.maxY()) - top};
}

nlohmann::ordered_json WindowActions::minimized() {
  auto list = nlohmann::ordered_json::array();
  auto desktop = Desktop::open();
  if (!desktop) return list;
  auto apps = platform::workspace::running_applications(platform::workspace::desktop_entries());
  for (uint32_t id : desktop->clients()) {
    auto window = desktop->info(id);
    // `info` is checked again for each id, as a window may close after the list was made. This
    // process's own windows are left out.
    if (!window || !window->minimized || !window->standard || window->pid == ::getpid()) continue;
    // "?" stays, and "appPath" is absent, when no running application lists the window.
    nlohmann::ordered_json record = {
        {"id", id}, {"title", window->title}, {"app", "?"}, {"x", 0}, {"y", 0}, {"w", 0},
        {"h", 0},   {"minimized", true}};
    for (const auto& app : apps) {
      if (std::count(app.windows.begin(), app.windows.end(), id)) {
        record["app"] = app.entry.name;
        record["appPath"] = app.entry.path;
      }
    }
    list.push_back(std::move(record));
  }
  return list;
}

void WindowActions::putBack(const std::map<uint32_t, Rect>& frames) {
  // `std::mutex` can't be locked twice by one thread, so this must not be called from work that
  // already holds the queue.
  std::lock_guard lock(queue());
  auto desktop = Desktop::open();
  if (!desktop) return;
  for (const auto& [id, frame] : frames) {
    if (desktop->info(id)) desktop->setFrame(id, frame);
  }
  desktop->sync();
}

void WindowActions::setCloseWait(std::chrono::milliseconds wait) {
  // Applies to the next close that reaches its pause; one already sleeping keeps the old wait.
  closeWait = wait.count();
}

}  // namespace tavlo
