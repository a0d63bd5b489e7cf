#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace tavlo {

// The notifications the Mac has delivered, read from the system's notification database
// (~/Library/Group Containers/group.com.apple.usernoted/db2/db), strictly read-only: on
// GET /api/notifications, and pushed to one live subscriber (the stream's control session). On
// this computer `NotificationRecorder` fills the database from the session bus.
//
// Only notifications of the last three days that Notification Center still shows (when the
// database says which it shows) and that have a title or a body are listed.
//
// Threads: the route's reads and the live feed run one at a time on the "notifications" queue (a
// strand of the blocking pool), which owns the subscriber and its mark. `read` may be called from
// any thread: each read opens and closes a connection of its own.
class NotificationsFeed {
 public:
  struct Item {
    // The record's id; grows with each delivered notification.
    int64_t id = 0;
    // The posting application's bundle identifier (here its desktop-file id); may be empty.
    std::string bundle;
    std::string title;
    std::string subtitle;
    std::string body;
    // When it was delivered, in seconds since 1970-01-01 UTC.
    double date = 0;
  };

  // A batch of described items (a JSON array), newest first.
  using LiveCallback = std::function<void(const nlohmann::json& items)>;

  // GET /api/notifications?since=<id>: {"items": [...], "latest": <id>}, or 503 with the reason
  // when the database cannot be read.
  static void registerRoutes(LocalAPI& api);
  static APIResponse list(const APIRequest& request);

  // A signed decimal 64-bit number with an optional "+" or "-", as ids come in queries; nothing
  // for any other text.
  static std::optional<int64_t> decimal(std::string_view text);

  // The database's place under HOME.
  static std::string databasePath();

  // At most `limit` notifications with an id above `since` that pass the filters, newest
  // delivered first; nothing when the database cannot be opened or queried.
  static std::optional<std::vector<Item>> read(int limit, int64_t since);

  // The items as the phone gets them: {"id", "bundle", "app", "title", "subtitle", "body",
  // "date", "appPath"?}; "app" is the application's name, or the bundle identifier when no
  // installed application has it (and then there is no "appPath").
  static nlohmann::json describe(const std::vector<Item>& items);

  // With a callback: `owner` becomes the only subscriber (replacing any other) and, checked once
  // a second, gets the newest five of the notifications delivered since it subscribed. Without
  // one: ends the subscription when `owner` holds it. Returns at once.
  static void setLive(LiveCallback callback, uintptr_t owner);

  // The most items one live push carries.
  static constexpr size_t kLiveBatch = 5;
};

}  // namespace tavlo
