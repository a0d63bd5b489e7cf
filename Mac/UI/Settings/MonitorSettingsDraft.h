#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <QObject>

#include "Mac/Monitors/MonitorSettings.h"

namespace tavlo {

class Monitors;

// The monitor settings as the Monitors and Game Mode panes edit them: one shared copy that the
// panes change freely, pushed into the monitor controller once the user pauses. Each change
// restarts a quiet period of 0.6 s; when it ends, the draft's changes are laid onto the
// controller's settings, which are saved to monitors.json, the live monitors rebuilt, the away
// mode told, and every monitor's input, levels and power read again.
//
// The controller changes its settings too (the phone renames an input, discovery adds a monitor),
// so the draft keeps the settings it last took from the controller: only what the user changed
// since then is applied, and whatever else the controller holds by then stays.
//
// GUI thread only.
class MonitorSettingsDraft : public QObject {
  Q_OBJECT

 public:
  // Runs `work` once on the GUI thread after `delay`. What was scheduled cannot be taken back:
  // the draft ignores work that has gone stale when it runs.
  using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

  struct Options {
    // Default: `Monitors::shared()`.
    Monitors* monitors = nullptr;
    // Where the settings are saved. Default: `MonitorSettings::file()`.
    std::string settingsFile;
    // Hands the applied settings to the away mode. Default: `AwayMode::shared().configure`.
    std::function<void(const MonitorSettings&)> configureAway;
    // Default: a single-shot Qt timer.
    Schedule schedule;
  };

  // Typing runs one apply per pause, not one per key: each apply rewrites the file and queues DDC
  // reads on every monitor.
  static constexpr std::chrono::milliseconds kQuietPeriod{600};
  // How long a rescan is given before the draft takes what it found; the scan's real end is not
  // announced.
  static constexpr std::chrono::milliseconds kScanWait{4000};

  // The app's draft, made on first use from the controller's settings.
  static MonitorSettingsDraft& shared();
  MonitorSettingsDraft();
  explicit MonitorSettingsDraft(Options options);

  const MonitorSettings& value() const { return value_; }
  // Replaces the whole value. Only a value that differs from the current one announces
  // `changed` and (re)starts the quiet period.
  void set(MonitorSettings value);
  // Changes the value in place: `change` works on a copy that is then `set`.
  void edit(const std::function<void(MonitorSettings&)>& change);
  // Takes the controller's settings as they are now; changes not applied yet are kept on top.
  void reload();
  // Has the controller look for monitors again, and reloads `kScanWait` later, then calls
  // `finished` (also when the pane that asked is gone; `finished` checks that itself).
  void rescan(std::function<void()> finished);
  // Whether an apply waits for the quiet period to end.
  bool waiting() const { return waiting_; }

  // `live` with what differs between `base` and `edited` laid on it: per monitor (by id) and per
  // input (by code) field by field, and the game mode as a whole when it was switched on or off,
  // else field by field. Monitors only `live` has stay; monitors `live` lacks are not brought
  // back.
  static MonitorSettings rebase(const MonitorSettings& base, const MonitorSettings& edited,
                                const MonitorSettings& live);

 signals:
  void changed();

 private:
  void schedule();
  void apply();

  Options options_;
  // The settings last taken from or given to the controller.
  MonitorSettings base_;
  MonitorSettings value_;
  // Counts quiet periods; only the newest one's end applies.
  uint64_t generation_ = 0;
  bool waiting_ = false;
};

}  // namespace tavlo
