#include "Mac/Away/AwayMode.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include <QString>
#include <boost/asio/io_context.hpp>

#include "Mac/Away/FenceTap.h"
#include "Mac/Away/SavedPlaces.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Monitors/MonitorSettings.h"
#include "common/clock.h"
#include "common/files.h"
#include "platform/defaults/defaults.h"
#include "platform/displays/edid.h"
#include "platform/windows/windows.h"

namespace tavlo {
namespace {

using platform::Plist;
using platform::windows::Arranged;
using platform::windows::Desktop;
using platform::windows::Screen;

constexpr const char* kStateKey = "dellAway.state";
// After a new arrangement the desktop takes a moment to settle before windows are placed on it.
constexpr std::chrono::milliseconds kSettle{1500};
// An arrangement changed by someone else while away is put back at most this often, so that a
// user who insists on another arrangement gets it.
constexpr std::chrono::seconds kReassertInterval{10};
// A window within this distance of its goal is left where it is.
constexpr double kPlaceTolerance = 1;

// One captured window: where it sits relative to the screen that holds it.
struct Win {
  uint32_t id = 0;
  std::string screen;
  Point offset;
  Rect size;
};

using Origins = std::vector<std::pair<uint32_t, Point>>;

// The desktop's screens, each named as a Mac names it: after the monitor's own name where its
// EDID gives one, the server's name for the display (its connector) otherwise. None when the
// display cannot be opened.
std::vector<Screen> named(std::vector<Screen> list) {
  auto identities = platform::displays::display_identities();
  for (auto& screen : list) {
    auto identity = identities.find(screen.id);
    if (identity != identities.end() && !identity->second.name.empty()) {
      screen.name = identity->second.name;
    }
  }
  return list;
}

std::vector<Screen> screens() {
  auto desktop = Desktop::open();
  if (!desktop) return {};
  return named(desktop->screens());
}

// The first of `list` whose name holds `name`, in any letter case.
std::optional<Screen> find(const std::optional<std::string>& name,
                           const std::vector<Screen>& list) {
  if (!name || name->empty()) return std::nullopt;
  for (const auto& screen : list) {
    if (QString::fromStdString(screen.name)
            .contains(QString::fromStdString(*name), Qt::CaseInsensitive)) {
      return screen;
    }
  }
  return std::nullopt;
}

// Index by name; of two screens with one name the first counts.
std::map<std::string, Screen> byName(const std::vector<Screen>& list) {
  std::map<std::string, Screen> index;
  for (const auto& screen : list) index.emplace(screen.name, screen);
  return index;
}

// The game screen against the takeover screen's right edge at the height it had relative to it,
// the takeover screen at the origin, screens that lay wholly left of the game screen moved right
// by its width, all others where they were relative to the takeover screen.
Origins awayOrigins(const Screen& game, const Screen& takeover, const std::vector<Screen>& list) {
  Origins origins;
  for (const auto& screen : list) {
    if (screen.id == game.id) {
      origins.push_back({screen.id, {takeover.frame.width, game.frame.y - takeover.frame.y}});
      continue;
    }
    double x = screen.frame.x - takeover.frame.x;
    if (screen.id != takeover.id && screen.frame.maxX() <= game.frame.minX()) x += game.frame.width;
    origins.push_back({screen.id, {x, screen.frame.y - takeover.frame.y}});
  }
  return origins;
}

std::vector<Win> captureWindows() {
  std::vector<Win> wins;
  auto desktop = Desktop::open();
  if (!desktop) return wins;
  auto list = named(desktop->screens());
  for (uint32_t id : desktop->clients()) {
    auto info = desktop->info(id);
    // The Dock's applications' standard windows: not this app's own, not dialogs or panels, not
    // minimised ones.
    if (!info || !info->standard || info->minimized || info->pid == ::getpid()) continue;
    auto frame = desktop->frame(id);
    if (!frame) continue;
    Point centre{frame->x + frame->width / 2, frame->y + frame->height / 2};
    const Screen* home = nullptr;
    for (const auto& screen : list) {
      if (!home && screen.frame.contains(centre)) home = &screen;
    }
    for (const auto& screen : list) {
      if (!home && screen.frame.contains({frame->x, frame->y})) home = &screen;
    }
    if (!home) continue;
    wins.push_back({id, home->name, {frame->x - home->frame.x, frame->y - home->frame.y}, *frame});
  }
  return wins;
}

// Moves each window to the screen `target` names for it, at its captured offset; the number
// moved.
int place(const std::vector<Win>& wins, const std::function<std::string(const Win&)>& target) {
  auto desktop = Desktop::open();
  if (!desktop) return 0;
  auto index = byName(named(desktop->screens()));
  int moved = 0;
  for (const auto& win : wins) {
    auto screen = index.find(target(win));
    if (screen == index.end()) continue;
    auto now = desktop->frame(win.id);
    if (!now) continue;
    Point goal{screen->second.frame.x + win.offset.x, screen->second.frame.y + win.offset.y};
    if (std::abs(now->x - goal.x) <= kPlaceTolerance &&
        std::abs(now->y - goal.y) <= kPlaceTolerance)
      continue;
    desktop->setFrame(win.id, Rect{goal.x, goal.y, win.size.width, win.size.height});
    ++moved;
  }
  desktop->sync();
  return moved;
}

std::optional<Plist> savedState() {
  auto state = platform::Defaults::standard().object(kStateKey);
  if (!state || state->type() != Plist::Type::dictionary) return std::nullopt;
  return state;
}

}  // namespace

struct AwayMode::State {
  Hooks hooks;
  std::optional<std::string> gameName;
  std::optional<std::string> takeoverName;
  bool fence = true;
  bool busy = false;
  std::optional<bool> wantAway;
  bool tapRunning = false;
  std::optional<Rect> fenceRect;
  std::optional<Rect> takeoverRect;
  std::optional<std::chrono::steady_clock::time_point> lastReassert;
  std::function<void(bool)> changed;

  void writeFlag() {
    std::error_code ignored;
    if (savedState()) {
      std::ofstream(flagFile(), std::ios::trunc);
    } else {
      std::filesystem::remove(flagFile(), ignored);
    }
  }

  void decide(bool away) {
    bool saved = savedState().has_value();
    if (saved && !away) {
      busy = true;
      exit([this] { done(); });
    } else if (!saved && away) {
      busy = true;
      enter([this] { done(); });
    } else if (saved && away) {
      startFence();
    }
  }

  void done() {
    busy = false;
    writeFlag();
    if (changed) changed(savedState().has_value());
    settle();
  }

  void settle() {
    if (busy || !wantAway) return;
    decide(*wantAway);
  }

  // Applies `origins`; `done(applied)` once, at once when a display is refused, otherwise after
  // the desktop has settled.
  void arrange(const Origins& origins, std::function<void(bool)> finished) {
    auto desktop = Desktop::open();
    if (!desktop) {
      finished(false);
      return;
    }
    auto result = desktop->arrange(origins);
    if (result.outcome == Arranged::Outcome::refused) {
      log("away: couldn't place display " + std::to_string(result.display));
      finished(false);
      return;
    }
    bool applied = result.outcome == Arranged::Outcome::applied;
    if (!applied) log("away: the arrangement wasn't applied");
    hooks.later(kSettle, [finished = std::move(finished), applied] { finished(applied); });
  }

  void enter(std::function<void()> completion) {
    auto list = screens();
    auto game = find(gameName, list);
    auto takeover = find(takeoverName, list);
    if (!game || !takeover) {
      log("away: no takeover monitor set up, or it isn't connected; nothing to move");
      wantAway.reset();
      completion();
      return;
    }
    std::vector<Plist> layout;
    for (const auto& screen : list) {
      layout.push_back(Plist::dictionary({{"name", Plist::string(screen.name)},
                                          {"x", savedCoordinate(screen.frame.x)},
                                          {"y", savedCoordinate(screen.frame.y)}}));
    }
    auto wins = captureWindows();
    std::vector<Plist> dellIds;
    for (const auto& win : wins) {
      if (win.screen == game->name) dellIds.push_back(Plist::integer(win.id));
    }
    platform::Defaults::standard().set(
        kStateKey,
        Plist::dictionary({{"layout", Plist::array(layout)}, {"dellIds", Plist::array(dellIds)}}));
    log("away: " + std::to_string(dellIds.size()) + " windows move to the takeover monitor");
    arrange(awayOrigins(*game, *takeover, list),
            [this, wins, gameScreen = game->name, takeoverScreen = takeover->name,
             completion = std::move(completion)](bool) {
              int moved = place(wins, [&](const Win& win) {
                return win.screen == gameScreen ? takeoverScreen : win.screen;
              });
              log("away: done, " + std::to_string(moved) + " windows needed moving");
              startFence();
              completion();
            });
  }

  void exit(std::function<void()> completion) {
    if (tapRunning) {
      if (hooks.stopTap) hooks.stopTap();
      tapRunning = false;
    }
    auto state = savedState();
    if (!state) {
      completion();
      return;
    }
    auto list = screens();
    auto index = byName(list);
    auto game = find(gameName, list);
    auto takeover = find(takeoverName, list);
    Origins origins;
    if (auto layout = state->get("layout")) {
      for (const auto& entry : layout->items()) {
        auto name = entry.get("name") ? entry.get("name")->stringValue() : std::nullopt;
        auto screen = name ? index.find(*name) : index.end();
        if (screen == index.end()) continue;
        auto x = savedCoordinateValue(entry.get("x"));
        auto y = savedCoordinateValue(entry.get("y"));
        if (!x || !y) continue;
        origins.push_back({screen->second.id, {*x, *y}});
      }
    }
    std::set<uint32_t> ids;
    if (auto saved = state->get("dellIds")) {
      for (const auto& item : saved->items()) {
        auto id = item.integerValue();
        if (id && *id <= std::numeric_limits<uint32_t>::max()) ids.insert(uint32_t(*id));
      }
    }
    auto wins = captureWindows();
    log("back: restoring the arrangement");
    std::optional<std::string> gameScreen = game ? std::optional(game->name) : std::nullopt;
    std::optional<std::string> takeoverScreen =
        takeover ? std::optional(takeover->name) : std::nullopt;
    arrange(origins, [this, wins, ids, gameScreen, takeoverScreen,
                      completion = std::move(completion)](bool applied) {
      int moved = place(wins, [&](const Win& win) {
        if (gameScreen && win.screen == takeoverScreen && ids.count(win.id)) return *gameScreen;
        return win.screen;
      });
      log("back: done, " + std::to_string(moved) + " windows needed moving");
      if (applied) {
        platform::Defaults::standard().remove(kStateKey);
      } else {
        // The saved places are all that can put the displays back: they stay until a restore
        // takes, and the next wish for home tries again.
        log("back: the displays weren't put back; staying away until they are");
        wantAway.reset();
      }
      completion();
    });
  }

  void refreshFence(const std::vector<Screen>& list) {
    auto game = find(gameName, list);
    auto takeover = find(takeoverName, list);
    fenceRect = game ? std::optional(game->frame) : std::nullopt;
    takeoverRect = takeover ? std::optional(takeover->frame) : std::nullopt;
  }

  void startFence() {
    refreshFence(screens());
    if (!fence || tapRunning) return;
    auto decide = [this](const PointerEvent& event) {
      return fenceDecision(event, fenceRect, takeoverRect);
    };
    if (!hooks.startTap || !hooks.startTap(decide)) {
      log("away: couldn't fence the mouse (Accessibility?)");
      return;
    }
    tapRunning = true;
  }
};

AwayMode& AwayMode::shared() {
  // Never destroyed: the GUI thread may still call it while static objects go away.
  static auto* instance = new AwayMode();
  return *instance;
}

AwayMode::AwayMode(Hooks hooks) : state_(std::make_unique<State>()) {
  if (!hooks.later) {
    hooks.later = [](std::chrono::milliseconds delay, std::function<void()> work) {
      Runtime::later(delay, std::move(work), true);
    };
  }
  if (!hooks.startTap) {
    auto tap = std::make_shared<FenceTap>();
    hooks.startTap = [tap](auto decide) { return tap->start(std::move(decide)); };
    hooks.stopTap = [tap] { tap->stop(); };
  }
  state_->hooks = std::move(hooks);
}

AwayMode::~AwayMode() = default;

std::string AwayMode::flagFile() {
  return home_dir() + "/Library/Application Support/Cobaltrig/dell-away";
}

void AwayMode::start() {
  state_->writeFlag();
  log(std::string("away: started") + (away() ? " (resuming away state)" : ""));
}

void AwayMode::configure(const MonitorSettings& settings) {
  auto& s = *state_;
  s.gameName.reset();
  s.takeoverName.reset();
  s.fence = true;
  if (!settings.gameMode) return;
  const auto& game = *settings.gameMode;
  auto matchOf = [&](const std::string& id) -> std::optional<std::string> {
    const MonitorConfig* monitor = settings.monitor(id);
    return monitor ? std::optional(monitor->match) : std::nullopt;
  };
  s.gameName = matchOf(game.monitorId);
  if (game.takeoverId) s.takeoverName = matchOf(*game.takeoverId);
  s.fence = game.fenceMouse;
}

void AwayMode::set(bool away) {
  state_->wantAway = away;
  if (state_->busy) return;
  state_->decide(away);
}

bool AwayMode::away() const {
  return savedState().has_value();
}

void AwayMode::onChange(std::function<void(bool away)> callback) {
  state_->changed = std::move(callback);
}

std::optional<uint32_t> AwayMode::parkedDisplay() const {
  if (!away() || !state_->fenceRect) return std::nullopt;
  const Rect& parked = *state_->fenceRect;
  Point centre{parked.x + parked.width / 2, parked.y + parked.height / 2};
  for (const auto& screen : screens()) {
    if (screen.frame.contains(centre)) return screen.id;
  }
  return std::nullopt;
}

void AwayMode::screensChanged() {
  auto& s = *state_;
  if (!away() || s.busy) return;
  auto list = screens();
  s.refreshFence(list);
  auto game = find(s.gameName, list);
  auto takeover = find(s.takeoverName, list);
  if (!game || !takeover) return;
  // The away arrangement is intact: the takeover display is the main one and the parked display
  // touches its right edge.
  if (takeover->primary && takeover->frame.maxX() == game->frame.minX()) return;
  auto now = Clock::get().monotonic_now();
  if (s.lastReassert && now - *s.lastReassert <= kReassertInterval) return;
  s.lastReassert = now;
  log("away: arrangement changed while away; reapplying");
  s.busy = true;
  s.arrange(awayOrigins(*game, *takeover, list), [this](bool) {
    state_->busy = false;
    state_->refreshFence(screens());
  });
}

}  // namespace tavlo
