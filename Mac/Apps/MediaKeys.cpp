/*
 * Turns an action name from the phone into a key press on the desktop: the name is looked up in a
 * small table, and its code becomes a key-down and a key-up event, posted in that order. Only the
 * route keeps state, one desktop that its requests share under a lock.
 */
#include "Mac/Apps/MediaKeys.h"

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tavlo {
namespace {

using platform::input::Event;
using platform::input::EventKind;

struct MediaAction {
  std::string_view name;
  uint16_t keyCode;
};
constexpr MediaAction kActions[] = {{"playpause", platform::input::kMediaPlay},
                                    {"next", platform::input::kMediaNext},
                                    {"previous", platform::input::kMediaPrevious}};

// The modifier flags a system-defined event carries: the key's state shifted as in data1.
constexpr uint64_t kDownFlags = uint64_t(platform::input::kSpecialKeyDown) << 8;
constexpr uint64_t kUpFlags = uint64_t(platform::input::kSpecialKeyUp) << 8;

}  // namespace

std::optional<uint16_t> MediaKeys::keyCode(std::string_view action) {
  for (const auto& known : kActions) {
    if (known.name == action) return known.keyCode;
  }
  return std::nullopt;
}

std::array<Event, 2> MediaKeys::events(uint16_t keyCode) {
  auto event = [keyCode](uint64_t flags) {
    Event made;
    made.kind = EventKind::kSystemDefined;
    made.flags = flags;
    made.subtype = platform::input::kAuxControlButtons;
    // For "next", code 17 (0x11) shifted gives 0x110000; with the down flags 0xa00 that makes
    // 0x110a00.
    made.data1 = int64_t(keyCode) << 16 | int64_t(flags);
    made.data2 = -1;
    return made;
  };
  return {event(kDownFlags), event(kUpFlags)};
}

APIResponse MediaKeys::media(const APIRequest& request, platform::input::Desktop& desktop) {
  auto action = json_string(request.bodyObject(), "action");
  auto code = action ? keyCode(*action) : std::nullopt;
  // A missing, non-string or unknown action ends here, before anything is posted.
  if (!code) return APIResponse::json({{"error", "unknown action"}}, 400);
  for (const Event& event : events(*code)) desktop.post(event);
  return APIResponse::json({{"ok", true}});
}

void MediaKeys::registerRoutes(LocalAPI& api) {
  api.route("POST", "/api/media", [](const APIRequest& request) {
    // One desktop for the route, made on first use; it takes one caller at a time.
    static std::mutex mutex;
    static std::unique_ptr<platform::input::Desktop> desktop;
    std::lock_guard lock(mutex);
    // The lock is already held, so two first requests cannot both create a desktop, and one
    // request's events do not mix with another's.
    if (!desktop) desktop = platform::input::Desktop::create();
    return media(request, *desktop);
  });
}

}  // namespace tavlo
