#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Mac/API/LocalAPI.h"
#include "Mac/Notifications/NotificationsFeed.h"

namespace platform::notificationcenter {
class System;
}

namespace tavlo {

// The phone's actions on a listed notification, done in Notification Center as a user at the Mac
// would: open it, list its buttons, press one, or send a typed reply. The notification's banner
// is found by its texts, on screen or, after opening Notification Center with a click on the
// menu-bar clock, in its list, expanding the application's stack when it is folded into one;
// Notification Center is closed again (Escape) when this opened it.
//
// Threads: each handler runs on the local API's blocking pool and finds its record there; all
// work in Notification Center runs one request at a time (the "notification-click" queue).
class NotificationClicker {
 public:
  // What the actions use of the system, each replaceable for tests.
  struct Seams {
    // Default: the platform's shared one.
    platform::notificationcenter::System* system = nullptr;
    // Whether the app may use the Accessibility API. Default: the permission.
    std::function<bool()> trusted;
    // Every wait of the actions goes through it. Default: the calling thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Whether every display sleeps, and waking them (on the GUI thread). Default: `Displays`.
    std::function<bool()> displaysAsleep;
    std::function<void()> wakeDisplays;
    // Opens the application with this bundle identifier and waits for it to start; whether it
    // did. Default: launches its desktop entry.
    std::function<bool(const std::string& bundle)> openApp;
  };

  // POST /api/notifications/open {"id"}, GET /api/notifications/actions?id=,
  // POST /api/notifications/act {"id", "action", "text"}.
  static void registerRoutes(LocalAPI& api);
  static void registerRoutes(LocalAPI& api, Seams seams);

  // Lower case, every run of white space one blank, none at either end.
  static std::string normalize(std::string_view text);
  // Whether a banner whose normalized description is `text` shows the notification: its title
  // must be in it, and the first 24 characters of its body when it has one.
  static bool matches(const std::string& text, const NotificationsFeed::Item& item);
  // `text` as UTF-16 in pieces of at most `units` code units, cut only between characters.
  static std::vector<std::u16string> chunks(std::string_view text, size_t units);
};

}  // namespace tavlo
