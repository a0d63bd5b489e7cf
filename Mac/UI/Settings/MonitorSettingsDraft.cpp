/*
 * Merges two writers of the same settings: `value_` is what the panes show, `base_` the common
 * starting point, and the controller's `settings` the other side. An edit goes through `set`,
 * which announces it and starts a timer; when the newest timer ends, `apply` merges, saves,
 * rebuilds and polls. `reload` merges the same way, but into the draft alone. Both then move
 * `base_` to the controller's state, so the next merge sees only the edits still open.
 */
#include "Mac/UI/Settings/MonitorSettingsDraft.h"

#include <algorithm>

#include <QTimer>

#include "Mac/Away/AwayMode.h"
#include "Mac/Monitors/Monitors.h"

namespace tavlo {
namespace {

// Copies each of `Fields` from `edited` into `into` where `edited` differs from `base`.
template <auto... Fields, class Value>
void takeEdits(const Value& base, const Value& edited, Value& into) {
  ((edited.*Fields != base.*Fields ? void(into.*Fields = edited.*Fields) : void()), ...);
}

// Gives a pointer into `list`, or null when no item has the key. The pointer is const when the
// list is, so `rebase` can write only to items of its `result`.
template <class List, class Key, class Projection>
auto* find(List& list, const Key& key, Projection projection) {
  auto found = std::find_if(list.begin(), list.end(),
                            [&](const auto& item) { return item.*projection == key; });
  return found == list.end() ? nullptr : &*found;
}

}  // namespace

MonitorSettingsDraft& MonitorSettingsDraft::shared() {
  // Lives for the rest of the run, also while the settings window is closed.
  static auto* draft = new MonitorSettingsDraft();
  return *draft;
}

MonitorSettingsDraft::MonitorSettingsDraft() : MonitorSettingsDraft(Options{}) {}

MonitorSettingsDraft::MonitorSettingsDraft(Options options) : options_(std::move(options)) {
  if (!options_.monitors) options_.monitors = &Monitors::shared();
  if (options_.settingsFile.empty()) options_.settingsFile = MonitorSettings::file();
  if (!options_.configureAway) {
    options_.configureAway = [](const MonitorSettings& settings) {
      AwayMode::shared().configure(settings);
    };
  }
  if (!options_.schedule) {
    // With `this` as the context object, Qt drops the call when the draft is destroyed first.
    options_.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      QTimer::singleShot(delay, this, std::move(work));
    };
  }
  base_ = value_ = options_.monitors->settings;
}

void MonitorSettingsDraft::set(MonitorSettings value) {
  if (value == value_) return;
  value_ = std::move(value);
  emit changed();
  schedule();
}

void MonitorSettingsDraft::edit(const std::function<void(MonitorSettings&)>& change) {
  MonitorSettings copy = value_;
  change(copy);
  set(std::move(copy));
}

void MonitorSettingsDraft::reload() {
  const MonitorSettings& live = options_.monitors->settings;
  MonitorSettings next = rebase(base_, value_, live);
  // Moved only after the merge, which needs the old base. An edit not applied yet stays one: with
  // "Desk" in the controller and "Study" in the draft, the new base says "Desk" and `next` says
  // "Study", so the coming apply still finds the difference.
  base_ = live;
  set(std::move(next));
}

void MonitorSettingsDraft::rescan(std::function<void()> finished) {
  options_.monitors->attachChannels();
  options_.schedule(kScanWait, [this, finished = std::move(finished)] {
    reload();
    if (finished) finished();
  });
}

void MonitorSettingsDraft::schedule() {
  // Outdates every timer started before. With edits at 0 and 300 ms the timers carry 1 and 2: at
  // 600 ms the first finds 2 and returns, at 900 ms the second applies.
  uint64_t generation = ++generation_;
  waiting_ = true;
  options_.schedule(kQuietPeriod, [this, generation] {
    if (generation != generation_) return;
    waiting_ = false;
    apply();
  });
}

void MonitorSettingsDraft::apply() {
  Monitors& monitors = *options_.monitors;
  MonitorSettings applied = rebase(base_, value_, monitors.settings);
  monitors.settings = applied;
  monitors.settings.save(options_.settingsFile);
  // Follows the new settings, and the polls below come last, so that they read the rebuilt
  // monitors.
  monitors.rebuild();
  options_.configureAway(monitors.settings);
  monitors.poll();
  monitors.pollLevels();
  // The draft now shows what the controller holds, the controller's own changes included.
  base_ = applied;
  if (value_ != applied) {
    // Assigned directly, since `set` would start another quiet period and with it another apply.
    value_ = std::move(applied);
    emit changed();
  }
}

MonitorSettings MonitorSettingsDraft::rebase(const MonitorSettings& base,
                                             const MonitorSettings& edited,
                                             const MonitorSettings& live) {
  MonitorSettings result = live;
  for (const auto& mine : edited.monitors) {
    const auto* before = find(base.monitors, mine.id, &MonitorConfig::id);
    auto* into = find(result.monitors, mine.id, &MonitorConfig::id);
    // A monitor missing from `base` offers nothing to compare with, so one that only the draft has
    // is left out too.
    if (!before || !into) continue;
    takeEdits<&MonitorConfig::match, &MonitorConfig::name, &MonitorConfig::role,
              &MonitorConfig::macInput, &MonitorConfig::brightness, &MonitorConfig::volume,
              &MonitorConfig::power, &MonitorConfig::enabled>(*before, mine, *into);
    for (const auto& input : mine.inputs) {
      const auto* inputBefore = find(before->inputs, input.code, &InputConfig::code);
      auto* inputInto = find(into->inputs, input.code, &InputConfig::code);
      if (!inputBefore || !inputInto) continue;
      takeEdits<&InputConfig::label, &InputConfig::connector>(*inputBefore, input, *inputInto);
    }
  }
  if (edited.gameMode != base.gameMode) {
    // Merging fields needs all three. If the controller dropped its game mode while the user
    // edited a field of it, the user's whole version is put back.
    if (edited.gameMode && base.gameMode && result.gameMode) {
      takeEdits<&GameModeConfig::monitorId, &GameModeConfig::consoleInput,
                &GameModeConfig::consoleName, &GameModeConfig::takeoverId,
                &GameModeConfig::fenceMouse>(*base.gameMode, *edited.gameMode, *result.gameMode);
    } else {
      result.gameMode = edited.gameMode;
    }
  }
  return result;
}

}  // namespace tavlo
