#include "Mac/Apps/MacRoutes.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/FileTools.h"
#include "Mac/Core/ImageEncoding.h"
#include "Mac/Core/Runtime.h"
#include "common/clock.h"
#include "common/encoding.h"
#include "common/files.h"
#include "common/json.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

// How long a scan of the installed applications serves before the next request scans again.
constexpr auto kInstalledCacheLife = std::chrono::seconds(600);

// The installed applications are scanned this long after the routes are registered, off the
// start-up's path, so that the phone's first request finds the list ready.
constexpr std::chrono::milliseconds kInstalledPrewarm{5000};

void onRuntime(std::chrono::milliseconds delay, std::function<void()> work) {
  Runtime::later(delay, std::move(work));
}

std::mutex schedulerMutex;
MacRoutes::Scheduler& scheduler() {
  static MacRoutes::Scheduler current = onRuntime;
  return current;
}

// The side of the square icons the phone shows.
constexpr int kIconSide = 96;
// The largest icon file read: real ones are far smaller.
constexpr std::size_t kIconFileLimit = 8 * 1024 * 1024;

// After hiding, the list is read this much later, so it shows the application hidden.
constexpr auto kHideSettle = std::chrono::milliseconds(150);

APIResponse error(const std::string& message, int status = 400) {
  return APIResponse::json({{"error", message}}, status);
}

std::optional<std::string> bundleId(const APIRequest& request) {
  auto id = json_string(request.bodyObject(), "bundleId");
  if (!id || id->empty()) return std::nullopt;
  return id;
}

std::optional<platform::workspace::RunningApplication> findRunning(const APIRequest& request) {
  auto id = bundleId(request);
  if (!id) return std::nullopt;
  for (auto& app :
       platform::workspace::running_applications(platform::workspace::desktop_entries())) {
    if (app.entry.id == *id) return app;
  }
  return std::nullopt;
}

std::optional<platform::workspace::DesktopEntry> findEntry(const std::string& id) {
  for (auto& entry : platform::workspace::desktop_entries()) {
    if (entry.id == id) return entry;
  }
  return std::nullopt;
}

std::string lowerName(const std::string& name) {
  return QString::fromStdString(name).toLower().toStdString();
}

APIResponse appList() {
  return APIResponse::json({{"apps", MacRoutes::running()}});
}

// The path with every link in it resolved; nothing when it does not exist.
std::optional<std::string> realPath(const std::string& path) {
  std::unique_ptr<char, void (*)(void*)> real(::realpath(path.c_str(), nullptr), std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

// `bundle` as the path of a desktop entry in one of the folders the installed applications come
// from (the entry file itself may be a link, as distributions install some); nothing for any
// other path. Only an installed application's icon is drawn for the phone: an entry anywhere
// else (one the phone uploaded to Downloads, say) could name any picture the user may read.
std::optional<std::string> applicationEntryPath(const std::string& bundle) {
  if (!bundle.starts_with("/") || !bundle.ends_with(".desktop") ||
      bundle.find('\0') != std::string::npos)
    return std::nullopt;
  std::string path = standardise_path(bundle);
  auto folder = realPath(path.substr(0, path.rfind('/')));
  if (!folder) return std::nullopt;
  for (const auto& applications : platform::workspace::application_folders()) {
    auto root = realPath(applications);
    if (root && (*folder == *root || folder->starts_with(*root + "/"))) return path;
  }
  return std::nullopt;
}

// The picture an entry's Icon names: a theme icon's file or, as the entry's own choice, a file by
// its absolute path. A theme name holding "/" would climb out of the icon folders. Read as a
// regular file of at most kIconFileLimit bytes, without waiting on anything else.
QImage iconPicture(const std::string& icon) {
  if (!icon.starts_with("/") && icon.find('/') != std::string::npos) return QImage();
  auto file = platform::workspace::icon_file(icon);
  if (!file) return QImage();
  auto read = read_regular_file(*file, {.max_bytes = kIconFileLimit, .follow_link = true});
  if (read.status != ReadStatus::kOk) return QImage();
  return QImage::fromData(QByteArray::fromStdString(read.bytes));
}

}  // namespace

APIResponse MacRoutes::open(const APIRequest& request) {
  auto text = json_string(request.bodyObject(), "url");
  if (!text || QString::fromStdString(*text).trimmed().isEmpty()) return error("url required");
  auto link = safeLink(*text);
  if (!link) return error("only web, mail and call links can be opened");
  // The opener's own result is not awaited: the handler it starts may take its time.
  if (!openWithDesktop(*link)) {
    log("open " + *link + " failed: " + std::string(kNoOpener));
    return error(std::string(kNoOpener), 500);
  }
  log("open " + *link);
  return APIResponse::json({{"ok", true}});
}

nlohmann::ordered_json MacRoutes::installed() {
  static std::mutex mutex;
  static std::optional<std::pair<nlohmann::ordered_json, std::chrono::steady_clock::time_point>>
      cache;
  std::lock_guard lock(mutex);
  auto now = tavlo::Clock::get().monotonic_now();
  if (cache && now - cache->second < kInstalledCacheLife) return cache->first;

  std::vector<platform::workspace::DesktopEntry> entries;
  for (auto& entry : platform::workspace::desktop_entries()) {
    if (!entry.background) entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return QString::fromStdString(a.name).toLower() < QString::fromStdString(b.name).toLower();
  });
  auto apps = nlohmann::ordered_json::array();
  for (const auto& entry : entries)
    apps.push_back({{"name", entry.name}, {"bundleId", entry.id}, {"path", entry.path}});
  cache.emplace(apps, now);
  return apps;
}

nlohmann::ordered_json MacRoutes::running() {
  auto apps = platform::workspace::running_applications(platform::workspace::desktop_entries());
  std::stable_sort(apps.begin(), apps.end(), [](const auto& a, const auto& b) {
    if (a.active != b.active) return a.active;
    return lowerName(a.entry.name) < lowerName(b.entry.name);
  });
  auto list = nlohmann::ordered_json::array();
  for (const auto& app : apps) {
    list.push_back({{"name", app.entry.name.empty() ? "?" : app.entry.name},
                    {"bundleId", app.entry.id},
                    {"pid", app.pid},
                    {"active", app.active},
                    {"hidden", app.hidden},
                    {"path", app.entry.path}});
  }
  return list;
}

APIResponse MacRoutes::activate(const APIRequest& request) {
  auto id = bundleId(request);
  if (!id) return error("bundleId required");
  if (auto app = findRunning(request)) {
    platform::workspace::activate(*app);
  } else {
    auto entry = findEntry(*id);
    if (!entry) return error("that app isn't on the Mac", 404);
    if (!platform::workspace::launch(*entry)) return error("couldn't open that app", 500);
  }
  log("activate " + *id);
  return appList();
}

APIResponse MacRoutes::hide(const APIRequest& request) {
  auto app = findRunning(request);
  if (!app) return error("that app isn't open", 404);
  platform::workspace::hide(*app);
  log("hide " + (app->entry.name.empty() ? "?" : app->entry.name));
  std::this_thread::sleep_for(kHideSettle);
  return appList();
}

APIResponse MacRoutes::quit(const APIRequest& request) {
  auto app = findRunning(request);
  if (!app) return error("that app isn't open", 404);
  bool force = json_bool(request.bodyObject(), "force") == true;
  platform::workspace::quit(*app, force);
  log(std::string(force ? "force quit " : "quit ") +
      (app->entry.name.empty() ? "?" : app->entry.name));
  return APIResponse::json({{"ok", true}});
}

APIResponse MacRoutes::launch(const APIRequest& request) {
  auto id = bundleId(request);
  if (!id) return error("bundleId required");
  auto entry = findEntry(*id);
  if (!entry || !platform::workspace::launch(*entry)) return error("couldn't open that app", 404);
  log("launch " + *id);
  return APIResponse::json({{"ok", true}});
}

APIResponse MacRoutes::icon(const APIRequest& request) {
  auto bundle = request.query.find("bundle");
  if (bundle == request.query.end()) return error("unknown bundle", 404);
  auto entryPath = applicationEntryPath(bundle->second);
  if (!entryPath) return error("unknown bundle", 404);

  // The cache is only looked at and filled under its lock; the files are read and the picture
  // drawn outside it, so one slow file holds up no other request. Two requests for one new icon
  // may both draw it.
  static std::mutex mutex;
  static std::map<std::string, std::string> icons;
  {
    std::lock_guard lock(mutex);
    if (auto found = icons.find(*entryPath); found != icons.end())
      return APIResponse::json({{"png", found->second}});
  }

  auto entry = platform::workspace::read_desktop_entry(*entryPath, "");
  if (!entry) {
    struct stat info {};
    if (::stat(entryPath->c_str(), &info) != 0) return error("unknown bundle", 404);
    return error("no icon", 404);
  }
  QImage picture = iconPicture(entry->icon);
  if (picture.isNull()) return error("no icon", 404);
  // Drawn into a transparent square, its aspect kept.
  QImage square(kIconSide, kIconSide, QImage::Format_ARGB32);
  square.fill(Qt::transparent);
  QImage scaled =
      picture.scaled(kIconSide, kIconSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
  QPainter painter(&square);
  painter.drawImage((kIconSide - scaled.width()) / 2, (kIconSide - scaled.height()) / 2, scaled);
  painter.end();
  auto png = pngData(square);
  if (!png) return error("no icon", 404);
  std::string encoded = base64_encode(*png);
  std::lock_guard lock(mutex);
  icons.emplace(*entryPath, encoded);
  return APIResponse::json({{"png", encoded}});
}

void MacRoutes::registerRoutes(LocalAPI& api) {
  api.route("GET", "/api/apps/running", [](const APIRequest&) { return appList(); });
  api.route("GET", "/api/apps/installed", [](const APIRequest&) {
    return APIResponse::json({{"apps", installed()}});
  });
  api.route("POST", "/api/apps/activate", activate);
  api.route("POST", "/api/apps/hide", hide);
  api.route("POST", "/api/apps/quit", quit);
  api.route("POST", "/api/apps/launch", launch);
  api.route("POST", "/api/open", open);
  api.route("GET", "/api/icon", icon);
  Scheduler run;
  {
    std::lock_guard lock(schedulerMutex);
    run = scheduler();
  }
  run(kInstalledPrewarm, [] { (void)installed(); });
}

void MacRoutes::setScheduler(Scheduler replacement) {
  std::lock_guard lock(schedulerMutex);
  scheduler() = replacement ? std::move(replacement) : Scheduler(onRuntime);
}

}  // namespace tavlo
