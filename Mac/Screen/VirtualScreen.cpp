/*
 * Keeps at most one extra display for the phone and ties its life to viewing sessions. `create`
 * removes the earlier display, remembers where the windows are, adds the new display, waits until
 * it is listed and then moves back windows that were pushed onto it. The lock is taken for each
 * change of state and released before the pauses, so a removal or another call can come in
 * between, and `create` checks the state again afterwards. An idle timer removes the display, and
 * a generation number makes outdated timers harmless.
 */
#include "Mac/Screen/VirtualScreen.h"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Screen/ScreenRoutes.h"
#include "common/clock.h"
#include "platform/capture/capture.h"

namespace tavlo {
namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// How long the new display may take to be listed: this many checks, this far apart.
constexpr int kListedChecks = 30;
// With 30 checks this allows about 3 s before `create` gives up.
constexpr auto kListedPause = 100ms;
// The desktop moves windows onto a new display as it comes up; they are put back twice, after
// these pauses, and each time moved twice this far apart.
constexpr auto kFirstPutBack = 800ms;
constexpr auto kSecondPutBack = 1500ms;
constexpr auto kPutBackRepeat = 400ms;

// Out-of-range sizes are adjusted rather than refused: 100 becomes 480 and 5000 becomes 3840.
int clampSide(int side) {
  return std::clamp(side, VirtualScreen::kMinSide, VirtualScreen::kMaxSide);
}

Point centre(const Rect& r) {
  return {r.x + r.width / 2, r.y + r.height / 2};
}

// Gives an empty map when the screen cannot be read; to the callers that looks like no displays,
// so nothing counts as listed.
std::map<uint32_t, Rect> activeDisplays() {
  std::map<uint32_t, Rect> displays;
  auto screen = platform::capture::Screen::open();
  if (!screen) return displays;
  auto content = (*screen)->content();
  if (!content) return displays;
  for (const auto& display : content->displays) displays[display.id] = display.bounds;
  return displays;
}

std::map<uint32_t, Rect> visibleWindows() {
  std::map<uint32_t, Rect> frames;
  for (const auto& window : ScreenRoutes::windowList()) {
    // Entries without a whole-number id are skipped, since the id is the key by which frames are
    // matched later.
    if (!window["id"].is_number_integer()) continue;
    frames[window["id"].get<uint32_t>()] = {window["x"].get<double>(), window["y"].get<double>(),
                                            window["w"].get<double>(), window["h"].get<double>()};
  }
  return frames;
}

}  // namespace

VirtualScreen& VirtualScreen::shared() {
  static VirtualScreen* screen = new VirtualScreen();
  return *screen;
}

// Fills in a default for each option left empty, so the other methods call them without checking.
VirtualScreen::VirtualScreen(Options options) : options_(std::move(options)) {
  if (!options_.open) options_.open = platform::displays::Displays::open;
  if (!options_.displays) options_.displays = activeDisplays;
  if (!options_.windows) options_.windows = visibleWindows;
  if (!options_.wait)
    options_.wait = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  if (!options_.schedule)
    options_.schedule = [](std::chrono::milliseconds delay, std::function<void()> work) {
      Runtime::later(delay, std::move(work));
    };
  if (!options_.log) options_.log = [](const std::string& line) { log(line); };
  created_ = Clock::get().wall_now();
}

VirtualScreen::~VirtualScreen() {
  // The lock keeps the removal here apart from an idle removal that is already running.
  std::lock_guard lock(mutex_);
  *alive_ = false;
  if (display_ && server_) server_->remove(*display_);
}

// Blocks through its pauses. A display that is refused or not listed in time gives a Failure; on
// success the result is read at the very end, so it reflects a removal that happened meanwhile.
std::variant<ordered_json, VirtualScreen::Failure> VirtualScreen::create(int width, int height) {
  int w = clampSide(width);
  int h = clampSide(height);
  std::optional<uint32_t> replaced;
  {
    std::lock_guard lock(mutex_);
    replaced = display_;
    if (display_) removeLocked("replaced");
  }
  // Taken after the old display went and before the new one is added, so these frames are the
  // baseline for telling which windows moved.
  Frames before = options_.windows();
  Rect frame = place(w, h, replaced);
  uint32_t id = 0;
  {
    std::lock_guard lock(mutex_);
    // The connection is opened on first need and kept for later displays. A failed attempt leaves
    // it empty, so the next call tries again.
    if (!server_) {
      auto opened = options_.open();
      if (!opened) {
        options_.log("iphone display: couldn't reach the display server (" +
                     opened.error().message + ")");
        return Failure{Failure::Kind::notMade, opened.error().message};
      }
      server_ = std::move(opened.value());
    }
    auto added = server_->add(kName, frame);
    if (!added) {
      options_.log("iphone display: not made (" + added.error().message + ")");
      return Failure{Failure::Kind::notMade, added.error().message};
    }
    id = *added;
    display_ = id;
    width_ = w;
    height_ = h;
    created_ = Clock::get().wall_now();
  }

  for (int check = 0; check < kListedChecks && !listed(id); ++check) options_.wait(kListedPause);
  // Asked once more because the loop also ends when its checks run out, and the display may have
  // appeared during the last pause.
  if (!listed(id)) {
    std::lock_guard lock(mutex_);
    // The lock was free during the wait, so the display may have been removed or replaced; only
    // the one made by this call is taken away.
    if (display_ == id) {
      server_->remove(id);
      display_.reset();
    }
    return Failure{Failure::Kind::notShown, ""};
  }

  // Two rounds catch windows that are moved late. If both find some, the pauses add up to 800 +
  // 400 + 1500 + 400 = 3100 ms.
  options_.wait(kFirstPutBack);
  putBack(before, id);
  options_.wait(kSecondPutBack);
  putBack(before, id);
  options_.log("iphone display: created " + std::to_string(w) + "\u00d7" + std::to_string(h) +
               " as display " + std::to_string(id));

  std::lock_guard lock(mutex_);
  // Starts the idle countdown at once when no session is running, so a display nobody views still
  // goes away.
  scheduleRemovalLocked();
  return infoLocked().value_or(ordered_json::object());
}

void VirtualScreen::remove(const std::string& reason) {
  std::lock_guard lock(mutex_);
  removeLocked(reason);
}

std::optional<ordered_json> VirtualScreen::info() const {
  std::lock_guard lock(mutex_);
  return infoLocked();
}

std::optional<ordered_json> VirtualScreen::infoLocked() const {
  if (!display_) return std::nullopt;
  return ordered_json{
      {"id", *display_},
      {"w", width_},
      {"h", height_},
      {"created", std::chrono::duration<double>(created_.time_since_epoch()).count()}};
}

std::optional<uint32_t> VirtualScreen::display() const {
  std::lock_guard lock(mutex_);
  return display_;
}

void VirtualScreen::sessionStarted() {
  std::lock_guard lock(mutex_);
  ++sessions_;
  // Makes any pending idle removal outdated, so it does nothing when its timer fires.
  ++removalGeneration_;
}

void VirtualScreen::sessionEnded() {
  std::lock_guard lock(mutex_);
  // Held at zero, so an end without a matching start cannot make the count negative and hide a
  // later session.
  sessions_ = std::max(0, sessions_ - 1);
  if (sessions_ == 0) scheduleRemovalLocked();
}

bool VirtualScreen::listed(uint32_t id) {
  return options_.displays().contains(id);
}

// To the right of every other active display, top edge at 0.
Rect VirtualScreen::place(int width, int height, std::optional<uint32_t> except) {
  double x = 0;
  for (const auto& [id, bounds] : options_.displays()) {
    // The display just replaced is left out, as it may still be listed and would push the new one
    // too far right. With no exception given, each display counts: edges at 1920 and 3200 give x =
    // 3200.
    if (id != except) x = std::max(x, bounds.maxX());
  }
  return {double(int32_t(x)), 0, double(width), double(height)};
}

// Works out the windows to move once, then sends the same moves twice with a pause between.
void VirtualScreen::putBack(const Frames& before, uint32_t id) {
  auto displays = options_.displays();
  auto found = displays.find(id);
  if (found == displays.end()) return;
  const Rect& bounds = found->second;
  Frames targets;
  for (const auto& [window, frame] : options_.windows()) {
    auto earlier = before.find(window);
    // Windows opened since the baseline have no earlier place to return to.
    if (earlier == before.end()) continue;
    const Rect& old = earlier->second;
    // A window qualifies if its frame changed and its centre is on the new display now but was not
    // before. With the display starting at x = 1920, a centre that went from 500 to 2500
    // qualifies; one moved to 800 is left alone.
    if (old != frame && bounds.contains(centre(frame)) && !bounds.contains(centre(old))) {
      targets[window] = old;
    }
  }
  if (targets.empty()) return;
  options_.log("iphone display: putting back " + std::to_string(targets.size()) +
               " window(s) macOS moved onto it");
  auto move = [&] {
    // Locked for each round of moves and not across the pause between them, which leaves other
    // calls free to run.
    std::lock_guard lock(mutex_);
    if (!server_) return;
    for (const auto& [window, frame] : targets) server_->moveWindow(window, frame);
  };
  move();
  options_.wait(kPutBackRepeat);
  move();
}

void VirtualScreen::removeLocked(const std::string& reason) {
  // Raised before the check for a display, so a pending idle removal is cancelled even when there
  // is nothing to remove.
  ++removalGeneration_;
  if (!display_) return;
  if (server_) server_->remove(*display_);
  display_.reset();
  options_.log("iphone display: " + reason);
}

void VirtualScreen::scheduleRemovalLocked() {
  if (!display_ || sessions_ != 0) return;
  // Each new countdown outdates the one before. A timer scheduled as generation 5 finds 6 after a
  // session has started and leaves the display alone.
  uint64_t generation = ++removalGeneration_;
  // A weak pointer, so that a waiting timer does not keep the flag alive; once the screen is
  // destroyed it can no longer be locked and the work returns without touching `this`.
  std::weak_ptr<bool> alive = alive_;
  options_.schedule(kIdleLimit, [this, generation, alive] {
    if (!alive.lock()) return;
    std::lock_guard lock(mutex_);
    if (generation != removalGeneration_ || sessions_ != 0) return;
    removeLocked("removed after 10 minutes without a Remote session");
  });
}

}  // namespace tavlo
