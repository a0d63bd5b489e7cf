/*
 * Answers the phone's requests about the screens: lists of displays and windows, still pictures,
 * input, a test pattern and the virtual display. The given sources are stored first and the paths
 * bound after; most handlers then work on a copy of those sources, which say whether the app is
 * paused or permitted and lead to the injector and the virtual screen. A picture request passes
 * through the capture inventory, the choice of size, the snapshot and the fingerprint, and is
 * encoded as JPEG only when the phone doesn't hold it already. Sources, input statistics and
 * inventory each have a mutex of their own, and no code here takes two at once.
 */
#include "Mac/Screen/ScreenRoutes.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/Core/ImageEncoding.h"
#include "Mac/Screen/Snapshot.h"
#include "Mac/Screen/TestPattern.h"
#include "Mac/Screen/VirtualScreen.h"
#include "common/clock.h"
#include "common/crypto.h"
#include "common/encoding.h"
#include "platform/capture/capture.h"
#include "platform/workspace/applications.h"

namespace tavlo {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::capture::Content;
using platform::capture::Screen;

// Windows smaller than this are bits of other windows (tool tips, grips), not windows to show.
constexpr double kMinWindowWidth = 80;
constexpr double kMinWindowHeight = 60;

// A capture inventory serves requests in quick succession for this long.
constexpr auto kContentCacheLife = std::chrono::milliseconds(1500);

// The picture parameters of the snapshot routes: their defaults and their ranges.
struct Bound {
  double fallback, low, high;
};
// A width in pixels, a total number of pixels and a JPEG quality in percent.
constexpr Bound kWidth{1400, 200, 2400};
constexpr Bound kPixels{1'200'000, 40'000, 4'000'000};
constexpr Bound kQuality{55, 20, 90};
// Keeps a very flat or narrow source from being scaled down to a side of zero.
constexpr int kMinPictureSide = 16;

constexpr const char* kPausedText = "Remote access is paused on the Mac.";
constexpr const char* kNoAccessibility =
    "Tavlo can't control this Mac yet. On the Mac, allow Tavlo in System Settings \u203a Privacy "
    "& Security \u203a Accessibility.";

struct InputStats {
  int64_t events = 0;
  int64_t batches = 0;
  // Wall-clock seconds since the Unix epoch at the latest accepted batch; 0 before the first.
  double last = 0;
};

struct State {
  std::mutex sourcesMutex;
  ScreenRoutes::Sources sources;

  // Held while a batch is handed over and counted, so batches and the statistics stay whole.
  std::mutex inputMutex;
  InputStats stats;

  std::mutex contentMutex;
  std::optional<std::pair<Content, std::chrono::steady_clock::time_point>> content;
};

// Created on first use and never destroyed, so a handler still running while the process exits
// doesn't touch a dead mutex.
State& state() {
  static State* instance = new State;
  return *instance;
}

// Returns a copy, so the callbacks run without the lock and one request sees one consistent set
// even if the routes are registered again meanwhile. `virtualScreen` is a plain pointer: copying
// it doesn't keep the object alive, so that must outlive the requests.
ScreenRoutes::Sources sources() {
  std::lock_guard lock(state().sourcesMutex);
  return state().sources;
}

// A source that isn't set counts as "no": without `paused` the app is not paused, but without
// `accessibility` or `screenRecording` the permission is missing.
bool ask(const std::function<bool()>& source) {
  return source && source();
}

APIResponse error(const std::string& message, int status) {
  return APIResponse::json({{"error", message}}, status);
}

APIResponse pausedReply() {
  return error(kPausedText, 423);
}

std::unique_ptr<Screen> openScreen() {
  auto screen = Screen::open();
  if (!screen) return nullptr;
  return std::move(screen.value());
}

// The whole text must be one finite number. "1400px", an empty text, "inf" and "nan" all give
// nothing, exactly as a missing key does, and the picture routes then use their default.
std::optional<double> queryNumber(const APIRequest& request, const std::string& key) {
  auto found = request.query.find(key);
  if (found == request.query.end()) return std::nullopt;
  const std::string& text = found->second;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

// Parsed as an unsigned 32-bit integer rather than through a double: "-1", "12a" and "4294967296"
// give nothing instead of wrapping round to some other id.
std::optional<uint32_t> queryId(const APIRequest& request, const std::string& key) {
  auto found = request.query.find(key);
  if (found == request.query.end()) return std::nullopt;
  const std::string& text = found->second;
  uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// At or below the lower bound gives the lower bound, else at most the upper bound.
double clamped(std::optional<double> value, const Bound& bound) {
  // For the quality, a missing value gives 55, 5 gives 20 and 95 gives 90.
  double v = value.value_or(bound.fallback);
  if (v <= bound.low) return bound.low;
  return std::min(v, bound.high);
}

// The label of each display: the role, else the name, of the configured monitor paired with it;
// of two monitors paired with one display the first labels it.
std::map<uint32_t, std::string> labels() {
  std::map<uint32_t, std::string> labels;
  auto source = sources().monitors;
  if (!source) return labels;
  for (const auto& monitor : source()) {
    if (monitor.display)
      labels.emplace(*monitor.display, monitor.role.empty() ? monitor.name : monitor.role);
  }
  return labels;
}

APIResponse displayList(const APIRequest&) {
  auto screen = openScreen();
  std::optional<Content> content;
  // Stays at 0,0 when the pointer can't be read. A failure to open or read the screen isn't
  // reported as an error here: the display list is then empty.
  std::pair<double, double> pointer{0, 0};
  if (screen) {
    if (auto read = screen->content()) content = std::move(read.value());
    pointer = screen->pointer().value_or(pointer);
  }
  auto current = sources();
  std::optional<uint32_t> parked = current.parkedDisplay ? current.parkedDisplay() : std::nullopt;
  std::optional<uint32_t> virtualDisplay =
      current.virtualScreen ? current.virtualScreen->display() : std::nullopt;

  // A phone display left behind by an earlier run is not listed; the current one is.
  std::vector<platform::capture::Display> displays;
  if (content) {
    for (const auto& display : content->displays) {
      // An empty `virtualDisplay` equals no id, so without a current virtual display every display
      // of that name is left out.
      if (display.name != VirtualScreen::kName || virtualDisplay == display.id) {
        displays.push_back(display);
      }
    }
  }
  // Left to right; the stable sort keeps displays with the same left edge in the order the
  // inventory gave them.
  std::stable_sort(displays.begin(), displays.end(),
                   [](const auto& a, const auto& b) { return a.bounds.x < b.bounds.x; });
  auto labelled = labels();
  ordered_json entries = ordered_json::array();
  for (const auto& display : displays) {
    const auto& b = display.bounds;
    auto label = labelled.find(display.id);
    // Every entry has the same keys: a display without a label gets null, and an absent virtual or
    // parked display compares as false.
    entries.push_back(ordered_json{
        {"id", display.id},
        {"name", display.name},
        {"x", b.x},
        {"y", b.y},
        {"w", b.width},
        {"h", b.height},
        {"scale", display.scale},
        {"main", display.main},
        {"pointer", b.contains({pointer.first, pointer.second})},
        {"virtual", virtualDisplay == display.id},
        {"parked", parked == display.id},
        {"label", label == labelled.end() ? ordered_json() : ordered_json(label->second)}});
  }
  return APIResponse::json(
      {{"displays", entries}, {"pointer", {{"x", pointer.first}, {"y", pointer.second}}}});
}

// The running desktop applications by the windows they own, the app's own left out.
std::map<uint32_t, platform::workspace::RunningApplication> applicationsByWindow() {
  std::map<uint32_t, platform::workspace::RunningApplication> owners;
  auto running = platform::workspace::running_applications(platform::workspace::desktop_entries());
  for (auto& app : running) {
    if (app.pid == ::getpid()) continue;
    // Windows are matched by id, not by process. Should two applications claim the same window,
    // the later one in the list keeps it.
    for (uint32_t window : app.windows) owners[window] = app;
  }
  return owners;
}

// The windows of `content` that belong to a desktop application, visible or minimised.
template <class Visit>
void applicationWindows(const Content& content, Visit visit) {
  auto owners = applicationsByWindow();
  for (const auto& window : content.windows) {
    auto owner = owners.find(window.id);
    // Windows that no desktop application owns, this app's included, end here.
    if (owner == owners.end()) continue;
    ordered_json entry = {{"id", window.id}, {"title", window.title}};
    const auto& app = owner->second.entry;
    // The name in the desktop entry comes first, then the owner the window itself reports, then a
    // question mark, so the phone has some text to show.
    entry["app"] = !app.name.empty() ? app.name : !window.owner.empty() ? window.owner : "?";
    // The entry is built anew for each window, so the visitor may add to it or move it away.
    visit(window, entry, app.path);
  }
}

// The application windows of `content`: the visible ones of a window's size, each with the
// display its centre lies on, then (with `minimised`) the ones off screen, at 0 and of no size.
ordered_json applicationWindowList(const Content& content, bool minimised) {
  ordered_json list = ordered_json::array();
  ordered_json offScreen = ordered_json::array();
  applicationWindows(content,
                     [&](const auto& window, ordered_json& entry, const std::string& path) {
                       const auto& b = window.bounds;
                       // This comes before the size check, so a minimised window is listed
                       // whatever size it reports.
                       if (!window.on_screen) {
                         if (!minimised) return;
                         for (const char* key : {"x", "y", "w", "h"}) entry[key] = 0;
                         entry["minimized"] = true;
                         if (!path.empty()) entry["appPath"] = path;
                         offScreen.push_back(std::move(entry));
                         return;
                       }
                       // Both sides must reach the minimum: 80 x 60 is kept, 300 x 59 is not.
                       if (b.width < kMinWindowWidth || b.height < kMinWindowHeight) return;
                       entry["x"] = b.x;
                       entry["y"] = b.y;
                       entry["w"] = b.width;
                       entry["h"] = b.height;
                       if (!path.empty()) entry["appPath"] = path;
                       // With displays at 0 to 1920 and 1920 to 3840, a window at x 1800 that is
                       // 400 wide has its centre at 2000 and belongs to the second. Where displays
                       // overlap the first listed wins; a centre outside all of them leaves
                       // "display" out.
                       tavlo::Point centre{b.x + b.width / 2, b.y + b.height / 2};
                       for (const auto& display : content.displays) {
                         if (display.bounds.contains(centre)) {
                           entry["display"] = display.id;
                           break;
                         }
                       }
                       list.push_back(std::move(entry));
                     });
  for (auto& entry : offScreen) list.push_back(std::move(entry));
  return list;
}

// A screen that can't be opened or read gives an empty list, not an error.
APIResponse windows(const APIRequest&) {
  ordered_json list = ordered_json::array();
  if (auto screen = openScreen()) {
    if (auto content = screen->content()) list = applicationWindowList(*content, true);
  }
  return APIResponse::json({{"windows", list}});
}

// The checks run in a fixed order: paused (423), malformed body (400), missing permission (409). A
// batch refused by one of them is neither counted nor handed on.
APIResponse input(const APIRequest& request) {
  auto current = sources();
  if (ask(current.paused)) return pausedReply();
  json body = request.bodyObject();
  auto events = body.find("events");
  if (events == body.end() || !events->is_array()) return error("events required", 400);
  if (!ask(current.accessibility)) return error(kNoAccessibility, 409);
  {
    std::lock_guard lock(state().inputMutex);
    auto& stats = state().stats;
    stats.events += int64_t(events->size());
    stats.batches += 1;
    stats.last = std::chrono::duration<double>(Clock::get().wall_now().time_since_epoch()).count();
    // The injector gets the request body as it came; the parsed events serve only for the check
    // and the count. Without an injector the batch still counts.
    if (auto injector = current.input ? current.input() : nullptr) injector->handle(request.body);
  }
  // Read after the batch was handed over and the lock released, so opening the screen doesn't hold
  // up the next batch.
  std::pair<double, double> pointer{0, 0};
  if (auto screen = openScreen()) pointer = screen->pointer().value_or(pointer);
  return APIResponse::json({{"x", pointer.first}, {"y", pointer.second}});
}

APIResponse inputStats(const APIRequest&) {
  std::lock_guard lock(state().inputMutex);
  const auto& stats = state().stats;
  return APIResponse::json(
      {{"events", stats.events}, {"batches", stats.batches}, {"last", stats.last}});
}

// The display `asked`, else the main one; null when neither is listed.
const platform::capture::Display* displayOrMain(const Content& content,
                                                std::optional<uint32_t> asked) {
  // A full pass for the asked display comes first, so it is found even when the main one is listed
  // before it. The result points into `content` and is valid only as long as that is.
  for (const auto& d : content.displays) {
    if (asked && d.id == *asked) return &d;
  }
  for (const auto& d : content.displays) {
    if (d.main) return &d;
  }
  return nullptr;
}

APIResponse testPattern(const APIRequest& request) {
  json body = request.bodyObject();
  std::optional<uint32_t> display;
  if (auto it = body.find("display"); it != body.end() && it->is_number()) {
    // The range is checked on the double because converting one that doesn't fit into uint32_t is
    // undefined. A fraction is cut off, 2.9 giving 2; a number out of range counts as no display
    // asked, which means the main one.
    double id = it->get<double>();
    if (id >= 0 && id <= double(UINT32_MAX)) display = uint32_t(id);
  }
  std::optional<double> seconds;
  if (auto it = body.find("seconds"); it != body.end() && it->is_number()) {
    seconds = it->get<double>();
  }
  std::optional<platform::capture::Rect> bounds;
  if (auto screen = openScreen()) {
    if (auto content = screen->content()) {
      // The bounds are copied out, since the display they belong to goes away with `content`.
      if (const auto* target = displayOrMain(*content, display)) bounds = target->bounds;
    }
  }
  // Without a display nothing is shown, and the reply is the same.
  if (bounds) TestPattern::show(*bounds, ScreenRoutes::patternTicks(seconds));
  return APIResponse::json({{"ok", true}});
}

APIResponse virtualInfo(const APIRequest&) {
  // "display" is null both when no virtual screen object was given and when that object has no
  // display to describe.
  auto* screen = sources().virtualScreen;
  auto info = screen ? screen->info() : std::nullopt;
  return APIResponse::json({{"display", info ? *info : ordered_json()}});
}

APIResponse createVirtual(const APIRequest& request) {
  auto current = sources();
  if (ask(current.paused)) return pausedReply();
  json body = request.bodyObject();
  auto w = body.find("w");
  auto h = body.find("h");
  if (w == body.end() || h == body.end() || !w->is_number() || !h->is_number()) {
    return error("w and h required", 400);
  }
  if (!current.virtualScreen) return error("macOS didn't make the display.", 500);
  // The clamp only makes the conversion to int well defined, as 1e20 wouldn't fit; it is far too
  // wide to be a check of sensible display sizes.
  auto made = current.virtualScreen->create(int(std::clamp(w->get<double>(), -1e6, 1e6)),
                                            int(std::clamp(h->get<double>(), -1e6, 1e6)));
  if (auto* info = std::get_if<ordered_json>(&made)) {
    return APIResponse::json({{"display", *info}});
  }
  const auto& failure = std::get<VirtualScreen::Failure>(made);
  if (failure.kind == VirtualScreen::Failure::Kind::notShown)
    return error("The display was made but macOS didn't show it.", 500);
  // The display server's own words, so that the phone can say what stood in the way.
  return error("macOS didn't make the display: " + failure.reason + ".", 500);
}

APIResponse removeVirtual(const APIRequest&) {
  // The reply is ok even when there is no virtual screen object to ask.
  if (auto* screen = sources().virtualScreen) screen->remove("removed");
  return APIResponse::json({{"ok", true}});
}

// The capture inventory: the cached one while it is young, unless a fresh one is asked for.
Result<Content> shareable(Screen& screen, bool fresh) {
  // Taken before the inventory is read, so a slow read counts towards its age and the cache never
  // looks younger than its content.
  auto now = Clock::get().monotonic_now();
  if (!fresh) {
    std::lock_guard lock(state().contentMutex);
    auto& cached = state().content;
    if (cached && now - cached->second < kContentCacheLife) return cached->first;
  }
  // Read without the lock, so a slow read doesn't block requests the cache can serve. Two requests
  // may therefore read at the same time, and the later to store wins. A failed read leaves the
  // cached inventory in place, while a forced fresh one replaces it for everyone.
  auto content = screen.content();
  if (!content) return content.error();
  std::lock_guard lock(state().contentMutex);
  state().content.emplace(content.value(), now);
  return content;
}

// Serves both picture routes: `window` takes the window named by "id", otherwise the asked or main
// display is taken. The two branches only settle the source, its size in pixels and the pointer
// area; scaling, capture, tagging and encoding are shared.
APIResponse picture(const APIRequest& request, bool window) {
  auto current = sources();
  if (ask(current.paused)) return pausedReply();
  if (!ask(current.screenRecording)) return error("Tavlo needs Screen Recording permission", 503);
  // Called once the pause and permission checks have passed, before it is known whether the
  // capture will succeed.
  if (current.pictureOutsideSession) current.pictureOutsideSession();

  auto screen = openScreen();
  if (!screen) return error("couldn't capture: the screen can't be opened", 500);
  platform::capture::StreamConfig config;
  double sourceWidth = 0, sourceHeight = 0;
  std::optional<platform::capture::Rect> pointerArea;
  if (window) {
    auto id = queryId(request, "id");
    if (!id) return error("id required", 400);
    auto find = [&](const Content& content) -> const platform::capture::Window* {
      for (const auto& w : content.windows) {
        // An off-screen window counts as not found, although the window list may name it.
        if (w.id == *id && w.on_screen) return &w;
      }
      return nullptr;
    };
    auto content = shareable(*screen, false);
    if (!content) return error("couldn't capture: " + content.error().message, 500);
    const auto* found = find(*content);
    if (!found) {
      // A window opened within the last 1.5 seconds may be missing from the cached inventory, so a
      // miss is confirmed against a fresh one before the reply is 404. The search is repeated
      // because its result must point into the new content.
      content = shareable(*screen, true);
      if (!content) return error("couldn't capture: " + content.error().message, 500);
      found = find(*content);
    }
    if (!found) return error("that window is gone", 404);
    config.window = found->id;
    // On X11 one point is one pixel.
    sourceWidth = found->bounds.width;
    sourceHeight = found->bounds.height;
  } else {
    auto content = shareable(*screen, false);
    if (!content) return error("couldn't capture: " + content.error().message, 500);
    const auto* display = displayOrMain(*content, queryId(request, "display"));
    if (!display) return error("no display", 404);
    config.display = display->id;
    // Set for displays only, so pictures of a window carry no X-Pointer header.
    pointerArea = display->bounds;
    // Display bounds are multiplied by the scale to get pixels: 1440 x 900 at scale 2 is a source
    // of 2880 x 1800.
    sourceWidth = display->bounds.width * display->scale;
    sourceHeight = display->bounds.height * display->scale;
  }

  auto size = ScreenRoutes::pictureSize(sourceWidth, sourceHeight,
                                        clamped(queryNumber(request, "width"), kWidth),
                                        clamped(queryNumber(request, "pixels"), kPixels));
  QImage image;
  if (auto taken = snapshot(*screen, config, size.width, size.height, image); !taken) {
    return error("couldn't capture: " + taken.error().message, 500);
  }

  double quality = clamped(queryNumber(request, "q"), kQuality) / 100;
  HeaderList headers = {{"Cache-Control", "no-store"}, {"X-Final", "1"}};
  if (pointerArea) {
    auto pointer = screen->pointer();
    if (pointer && pointerArea->contains({pointer->first, pointer->second})) {
      char text[64];
      // The position as a fraction of the display, independent of the picture's size: on a display
      // at x 1920 that is 1920 wide, a pointer at x 2880 gives 0.5000.
      std::snprintf(text, sizeof text, "%.4f,%.4f",
                    (pointer->first - pointerArea->x) / pointerArea->width,
                    (pointer->second - pointerArea->y) / pointerArea->height);
      headers.emplace_back("X-Pointer", text);
    }
  }
  // Computed from the raw pixels before encoding, so an unchanged picture costs a capture and a
  // hash but no JPEG.
  std::string tag = ScreenRoutes::fingerprint(
      size.width, size.height, quality,
      std::string_view(reinterpret_cast<const char*>(image.constBits()), image.sizeInBytes()));
  headers.emplace_back("ETag", tag);
  auto match = request.headers.find("if-none-match");
  if (match != request.headers.end() && match->second == tag) {
    // The headers go out with the 304 too, so the phone learns of a moved pointer even when the
    // pixels are the same.
    return APIResponse{304, "image/jpeg", std::move(headers), ""};
  }
  auto jpeg = jpegData(image, quality);
  if (!jpeg) return error("couldn't encode the frame", 500);
  return APIResponse{200, "image/jpeg", std::move(headers), std::move(*jpeg)};
}

}  // namespace

// The sources are in place before the first path is bound, so no request can run without them.
// They are shared by the whole process: registering again, even on another `api`, replaces them
// for every handler.
void ScreenRoutes::registerRoutes(LocalAPI& api, Sources given) {
  {
    std::lock_guard lock(state().sourcesMutex);
    state().sources = std::move(given);
  }
  api.route("GET", "/api/screen/displays", displayList);
  api.route("GET", "/api/screen/windows", windows);
  api.route("GET", "/api/screen/frame", [](const APIRequest& r) { return picture(r, false); });
  api.route("GET", "/api/screen/window", [](const APIRequest& r) { return picture(r, true); });
  api.route("POST", "/api/input", input);
  api.route("GET", "/api/input/stats", inputStats);
  api.route("POST", "/internal/test-pattern", testPattern);
  api.route("GET", "/api/screen/virtual", virtualInfo);
  api.route("POST", "/api/screen/virtual", createVirtual);
  api.route("POST", "/api/screen/virtual/remove", removeVirtual);
}

// Unlike the windows route, this leaves minimised windows out.
ordered_json ScreenRoutes::windowList() {
  auto screen = openScreen();
  if (!screen) return ordered_json::array();
  auto content = screen->content();
  if (!content) return ordered_json::array();
  return applicationWindowList(*content, false);
}

ScreenRoutes::PictureSize ScreenRoutes::pictureSize(double width, double height, double maxWidth,
                                                    double budget) {
  if (width <= 0 || height <= 0) return {kMinPictureSide, kMinPictureSide};
  // The strictest of three limits wins: the pixel budget, the width, and never enlarging. The
  // budget limits an area, hence the square root. With 1400 and 1,200,000, a source of 2560 x 1440
  // is held by its width (factor 0.547) and becomes 1400 x 787; one of 2000 x 2000 is held by the
  // budget (0.548) and becomes 1095 x 1095.
  double factor = std::min(std::sqrt(budget / (width * height)), std::min(maxWidth / width, 1.0));
  return {std::max(kMinPictureSide, int(width * factor)),
          std::max(kMinPictureSide, int(height * factor))};
}

std::string ScreenRoutes::fingerprint(int width, int height, double quality,
                                      std::string_view pixels) {
  // Size and quality are part of the tag because the same pixels encoded at another quality are
  // another response. At 1400 x 787 and quality 0.55 it reads 1400x787-55- and then 24 hex digits,
  // from the first 12 bytes of the digest, all inside the double quotes that HTTP requires around
  // an ETag.
  auto digest = sha256(pixels);
  return "\"" + std::to_string(width) + "x" + std::to_string(height) + "-" +
         std::to_string(int(quality * 100)) + "-" +
         hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 12)) + "\"";
}

int ScreenRoutes::patternTicks(std::optional<double> seconds) {
  // Sixty ticks a second: no value gives 240, 0.1 seconds is raised to 0.5 and gives 30, and 100
  // seconds is cut to 30 and gives 1800.
  return int(std::clamp(seconds.value_or(4.0), 0.5, 30.0) * 60);
}

// Clears the statistics and the cached inventory but keeps the registered sources. The first lock
// is released before the second is taken.
void ScreenRoutes::resetForTesting() {
  {
    std::lock_guard lock(state().inputMutex);
    state().stats = {};
  }
  std::lock_guard lock(state().contentMutex);
  state().content.reset();
}

}  // namespace tavlo
