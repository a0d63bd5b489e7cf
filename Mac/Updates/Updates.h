#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"

namespace platform::updater {
class UpdaterBackend;
}

namespace tavlo {

// Keeps the app up to date through the self-update framework (`platform/updater`): mirrors what
// the framework finds into state the menu and the settings window show, lets the phone see the
// update state and ask for the update (GET and POST /api/update), and decides when a downloaded
// update is installed: at once when a phone asked for it, otherwise only once the Mac has been
// left alone (nobody watching its screen, no terminal open) at two checks in a row, a minute
// apart. Installing quits the app and starts the new version.
//
// Lives on the GUI thread: every member is called there and every signal is emitted there, only
// when its property changed. The framework's callbacks arrive on any thread and hand their work
// to the GUI thread; the route handlers hop there too.
class Updates : public QObject {
  Q_OBJECT

 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Options {
    // Makes the framework's updater when `start()` runs, for this app's version. Default: the
    // platform's (`UpdaterBackend::create`).
    std::function<std::unique_ptr<platform::updater::UpdaterBackend>(const std::string&)> updater;
    // This app's version. Default: `CFBundleShortVersionString` of the bundle's Info.plist, ""
    // when it is missing or not text.
    std::function<std::string()> currentVersion;
    // Whether someone uses the Mac now: a phone views the screen or a terminal is open. Default:
    // never.
    std::function<bool()> busy;
    // The clock of the interval between background checks. Default: `Clock::get()`'s monotonic one.
    std::function<TimePoint()> now;
    // Runs `wake` on the GUI thread once `delay` has passed: the pause before a phone's install
    // and each sleep of the idle watch. Default: a precise Qt timer.
    std::function<void(std::chrono::milliseconds delay, std::function<void()> wake)> sleep;
  };

  // The app's update model, made at first use on the GUI thread and kept for the life of the
  // process. Defined by the composition root, which tells it when the Mac is in use.
  static Updates& shared();

  explicit Updates(Options options);
  ~Updates() override;

  // The version of an update that a scheduled check found and left to the app to announce; none
  // once the user attended to it or the update session ended.
  const std::optional<std::string>& waiting() const { return waiting_; }
  // Whether the updater can check now, mirrored from the updater.
  bool canCheck() const { return canCheck_; }
  // The version of an update that is downloaded and waits to be installed.
  const std::optional<std::string>& ready() const { return ready_; }
  // The version the latest check found.
  const std::optional<std::string>& available() const { return available_; }

  // The updater's settings: checking on a schedule, and downloading without asking. Both read
  // false and ignore writes before `start()`.
  bool automatic() const;
  void setAutomatic(bool on);
  bool installsAutomatically() const;
  void setInstallsAutomatically(bool on);

  // Starts the updater once; called when launching has finished.
  void start();
  // The phone's view: {"current", "version" (ready, else available, else waiting; absent when
  // none), "ready", "downloading"}. Starts a background check when nothing is ready, the updater
  // can check and the last one began more than 600 s ago.
  nlohmann::ordered_json status();
  // A phone asks for the update: installs a ready one a second after answering, else asks the
  // updater to download one and install it as soon as it is ready; 409 when it will not download
  // by itself.
  APIResponse requestInstall();
  // Installs the ready update at once; does nothing when none is ready. The menu's install button.
  void installNow();
  // A check the user started, which the framework answers in its own windows. The menu's row.
  void checkNow();

  // Registers GET and POST /api/update, served by `updates`.
  static void registerRoutes(LocalAPI& api, Updates& updates = shared());

 signals:
  void waitingChanged();
  void canCheckChanged();
  void readyChanged();
  void availableChanged();
  void automaticChanged();
  void installsAutomaticallyChanged();

 private:
  class Delegate;

  void hold(const std::string& version, std::function<void()> install);
  void dropPhoneRequest();
  void watchIdle(std::shared_ptr<int> idleChecks);
  void runInstall();

  Options options_;
  std::string current_;
  std::optional<std::string> waiting_;
  bool canCheck_ = false;
  std::optional<std::string> ready_;
  std::optional<std::string> available_;
  // The framework's handler that installs the ready update at once; taken before it runs, so it
  // runs at most once.
  std::function<void()> install_;
  // A phone asked for the update while none was ready.
  bool installRequested_ = false;
  // When a status request last started a background check; none is the distant past.
  std::optional<TimePoint> lastBackgroundCheck_;
  std::unique_ptr<Delegate> delegate_;
  std::unique_ptr<platform::updater::UpdaterBackend> updater_;
  std::shared_ptr<void> canCheckObservation_;
};

}  // namespace tavlo
