#include "Mac/Notifications/NotificationsFeed.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Notifications/NotificationRecorder.h"
#include "Mac/Notifications/SqliteHandles.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "common/files.h"
#include "platform/defaults/plist.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

namespace asio = boost::asio;

constexpr const char* kDatabase = "/Library/Group Containers/group.com.apple.usernoted/db2/db";
constexpr const char* kRecords =
    "SELECT r.rec_id, a.identifier, r.data, r.delivered_date, r.uuid FROM record r JOIN app a ON "
    "a.app_id = r.app_id\nWHERE r.rec_id > ? ORDER BY r.delivered_date DESC LIMIT ?";
// Notification Center keeps notifications for three days; older records are never listed.
constexpr double kKeptFor = 3 * 24 * 3600;
// Delivered dates count from 2001-01-01 00:00:00 UTC.
constexpr double kReferenceDate = 978307200;
// A record's identity in the delivered lists.
constexpr size_t kUuidSize = 16;
// Rows read per route request, per live check, and to seed a subscription.
constexpr int kRouteLimit = 150;
constexpr int kLiveLimit = 30;
constexpr auto kLiveInterval = std::chrono::seconds(1);
// Followed by why, from the recorder that fills the database.
constexpr const char* kCantRead = "Tavlo can't read this Mac's notifications: ";
// The recorder writes for a moment at a time.
constexpr int kBusyMs = 1000;

std::string_view blob(sqlite3_stmt* statement, int column) {
  auto bytes = static_cast<const char*>(sqlite3_column_blob(statement, column));
  return {bytes, size_t(sqlite3_column_bytes(statement, column))};
}

// The uuids of the notifications Notification Center still shows; nothing when the table is
// missing, empty or malformed, which lets every record through.
std::optional<std::set<std::string>> delivered(sqlite3* database) {
  SqliteStatement statement;
  if (sqlite3_prepare_v2(database, "SELECT list FROM delivered", -1, &statement.handle, nullptr) !=
      SQLITE_OK)
    return std::nullopt;
  bool anyRow = false;
  std::set<std::string> uuids;
  while (sqlite3_step(statement.handle) == SQLITE_ROW) {
    anyRow = true;
    if (sqlite3_column_type(statement.handle, 0) == SQLITE_NULL) continue;
    auto list = blob(statement.handle, 0);
    if (list.size() % kUuidSize != 0) return std::nullopt;
    for (size_t at = 0; at < list.size(); at += kUuidSize)
      uuids.emplace(list.substr(at, kUuidSize));
  }
  if (!anyRow) return std::nullopt;
  return uuids;
}

std::string textOf(const platform::Plist& request, std::string_view key) {
  auto value = request.get(key);
  return value ? value->stringValue().value_or("") : "";
}

// The texts of a record's data: a property list whose "req" dictionary holds "titl", "subt" and
// "body". False for data of another shape.
bool readTexts(std::string_view data, NotificationsFeed::Item& item) {
  auto plist = platform::Plist::parse(data);
  if (!plist || plist->type() != platform::Plist::Type::dictionary) return false;
  auto request = plist->get("req");
  if (!request || request->type() != platform::Plist::Type::dictionary) return false;
  item.title = textOf(*request, "titl");
  item.subtitle = textOf(*request, "subt");
  item.body = textOf(*request, "body");
  return true;
}

// The subscriber and its mark, touched only on the queue.
struct Live {
  NotificationsFeed::LiveCallback callback;
  std::optional<uintptr_t> owner;
  int64_t lastSeen = 0;
  bool checking = false;
};

using Queue = asio::strand<asio::thread_pool::executor_type>;

// The "notifications" queue, a strand of the blocking pool because every read blocks on the
// database. Kept for the life of the process, as the live checks are.
Queue& queue() {
  static auto* queue = new Queue(asio::make_strand(Runtime::shared().blocking()));
  return *queue;
}
Live& live() {
  static auto* state = new Live;
  return *state;
}

void checkNew() {
  auto& state = live();
  if (!state.callback) return;
  auto items = NotificationsFeed::read(kLiveLimit, state.lastSeen);
  if (!items || items->empty()) return;
  for (const auto& item : *items) state.lastSeen = std::max(state.lastSeen, item.id);
  items->resize(std::min(items->size(), NotificationsFeed::kLiveBatch));
  state.callback(NotificationsFeed::describe(*items));
}

// Checks once every interval, at a fixed rate: the next check is due one interval after this one
// was due, or at once when a check overran by more than an interval.
asio::awaitable<void> checkEverySecond() {
  asio::steady_timer timer(queue());
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    due = std::max(due + kLiveInterval, std::chrono::steady_clock::now());
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    checkNew();
  }
}

}  // namespace

std::optional<int64_t> NotificationsFeed::decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = text.front() == '-';
  if (negative || text.front() == '+') text.remove_prefix(1);
  // parse_plain_unsigned would take a second sign.
  if (text.empty() || text.front() == '+') return std::nullopt;
  auto magnitude =
      parse_plain_unsigned(text, negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX));
  if (!magnitude) return std::nullopt;
  return negative ? int64_t(0 - *magnitude) : int64_t(*magnitude);
}

std::string NotificationsFeed::databasePath() {
  return home_dir() + kDatabase;
}

std::optional<std::vector<NotificationsFeed::Item>> NotificationsFeed::read(int limit,
                                                                            int64_t since) {
  // Opened by its path as it stands, never through a URI built from it: a home folder whose
  // name holds "%", "?" or "#" would otherwise name another file, or none.
  SqliteDatabase database;
  if (sqlite3_open_v2(databasePath().c_str(), &database.handle, SQLITE_OPEN_READONLY, nullptr) !=
          SQLITE_OK ||
      !database.handle)
    return std::nullopt;
  sqlite3_busy_timeout(database.handle, kBusyMs);
  auto shown = delivered(database.handle);
  SqliteStatement statement;
  if (sqlite3_prepare_v2(database.handle, kRecords, -1, &statement.handle, nullptr) != SQLITE_OK) {
    log(std::string("notifications: query failed: ") + sqlite3_errmsg(database.handle));
    return std::nullopt;
  }
  sqlite3_bind_int64(statement.handle, 1, since);
  sqlite3_bind_int(statement.handle, 2, limit);
  double cutoff =
      std::chrono::duration<double>(Clock::get().wall_now().time_since_epoch()).count() - kKeptFor;

  std::vector<Item> items;
  while (sqlite3_step(statement.handle) == SQLITE_ROW) {
    Item item;
    item.id = sqlite3_column_int64(statement.handle, 0);
    if (auto bundle = sqlite3_column_text(statement.handle, 1))
      item.bundle = reinterpret_cast<const char*>(bundle);
    item.date = sqlite3_column_double(statement.handle, 3) + kReferenceDate;
    if (!(item.date > cutoff)) continue;
    if (shown && sqlite3_column_type(statement.handle, 4) != SQLITE_NULL &&
        !shown->count(std::string(blob(statement.handle, 4))))
      continue;
    if (sqlite3_column_type(statement.handle, 2) == SQLITE_NULL) continue;
    if (!readTexts(blob(statement.handle, 2), item)) continue;
    // A subtitle alone says too little to show.
    if (item.title.empty() && item.body.empty()) continue;
    items.push_back(std::move(item));
  }
  return items;
}

nlohmann::json NotificationsFeed::describe(const std::vector<Item>& items) {
  struct App {
    std::string name;
    std::optional<std::string> path;
  };
  std::map<std::string, App> apps;
  std::optional<std::vector<platform::workspace::DesktopEntry>> entries;
  auto list = nlohmann::json::array();
  for (const auto& item : items) {
    auto app = apps.find(item.bundle);
    if (app == apps.end()) {
      if (!entries) entries = platform::workspace::desktop_entries();
      App found{item.bundle, std::nullopt};
      for (const auto& entry : *entries) {
        if (entry.id == item.bundle) {
          found = {entry.name, entry.path};
          break;
        }
      }
      app = apps.emplace(item.bundle, std::move(found)).first;
    }
    nlohmann::json object = {
        {"id", item.id},       {"bundle", item.bundle},     {"app", app->second.name},
        {"title", item.title}, {"subtitle", item.subtitle}, {"body", item.body},
        {"date", item.date}};
    if (app->second.path) object["appPath"] = *app->second.path;
    list.push_back(std::move(object));
  }
  return list;
}

void NotificationsFeed::registerRoutes(LocalAPI& api) {
  api.route("GET", "/api/notifications", list);
}

APIResponse NotificationsFeed::list(const APIRequest& request) {
  auto query = request.query.find("since");
  int64_t since = query == request.query.end() ? 0 : decimal(query->second).value_or(0);
  std::promise<APIResponse> reply;
  asio::post(queue(), [&] {
    auto items = read(kRouteLimit, since);
    if (!items) {
      // The computer failed, not the phone: nothing records notifications, or their list is
      // unreadable.
      auto why = NotificationRecorder::shared().problem().value_or(
          "its notification list can't be opened");
      reply.set_value(APIResponse::json({{"error", kCantRead + why + "."}}, 503));
      return;
    }
    int64_t latest = since;
    for (const auto& item : *items) latest = std::max(latest, item.id);
    reply.set_value(APIResponse::json({{"items", describe(*items)}, {"latest", latest}}));
  });
  return reply.get_future().get();
}

void NotificationsFeed::setLive(LiveCallback callback, uintptr_t owner) {
  asio::post(queue(), [callback = std::move(callback), owner] {
    auto& state = live();
    if (!callback) {
      if (state.owner == owner) {
        state.callback = nullptr;
        state.owner.reset();
      }
      return;
    }
    state.callback = callback;
    state.owner = owner;
    // Only what is delivered from now on is pushed.
    if (auto newest = read(1, 0); newest && !newest->empty()) state.lastSeen = newest->front().id;
    // The checks run from the first subscription to the end of the process, idle while nobody
    // subscribes.
    if (!std::exchange(state.checking, true))
      asio::co_spawn(queue(), checkEverySecond(), asio::detached);
  });
}

}  // namespace tavlo
