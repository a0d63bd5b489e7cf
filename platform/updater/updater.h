#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The app's self-update framework: it reads the release feed, checks, downloads, verifies and
// installs updates, and tells its delegate what it found. The app's update model is its only
// caller and decides when a downloaded update is installed.
namespace platform::updater {

// What the framework asks and tells the app. Every callback may arrive on any thread; the ones
// that return a value must answer at once.
class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;

  // A check found an update newer than this app, with its display version.
  virtual void found_update(const std::string& version) = 0;
  // A check found nothing newer.
  virtual void found_no_update() = 0;
  // A check or a download ended with an error.
  virtual void aborted(const std::string& error) = 0;
  // An update is downloaded and verified and would be installed when the app quits; `install`
  // installs it at once (the app quits and the new version starts). True when the app takes
  // over the moment of installing.
  virtual bool will_install_on_quit(const std::string& version, std::function<void()> install) = 0;
  // Whether the app announces updates found by a scheduled check itself (a gentle reminder).
  virtual bool supports_gentle_reminders() = 0;
  // Whether the framework shows an update found by a scheduled check in its own window;
  // `immediate_focus` says that the user was looking when it was found.
  virtual bool should_show_scheduled_update(bool immediate_focus) = 0;
  // The framework will (`shows_itself`) or will not show `version` in its own window.
  virtual void will_show_update(bool shows_itself, const std::string& version) = 0;
  // The user has attended to the update shown.
  virtual void user_attended() = 0;
  // The update session ends.
  virtual void session_will_finish() = 0;
};

// One updater, started once. Thread-safe.
//
// Safety: an updater never runs what it downloads. A real backend may install only an update it
// fetched over HTTPS whose signature verifies against a public key built into the app; this
// platform has none, so the only backend is the stand-in below.
class UpdaterBackend {
 public:
  virtual ~UpdaterBackend() = default;

  // Starts the updater with its delegate, which must outlive it.
  virtual void start(UpdaterDelegate& delegate) = 0;
  // Whether a check may start now: false before `start`, while a check or download runs, and
  // when there is no release feed.
  virtual bool can_check() const = 0;
  // Calls `observer` at once with `can_check()` and again on every change, on any thread, until
  // the returned token is let go.
  virtual std::shared_ptr<void> observe_can_check(std::function<void(bool)> observer) = 0;
  // A check that shows no window; ignored while `can_check()` is false.
  virtual void check_in_background() = 0;
  // A check the user started; the framework shows what it finds in its own window.
  virtual void check_for_updates() = 0;

  // The updater's own settings: whether it checks on a schedule, and whether it downloads what
  // it finds without asking.
  virtual bool automatically_checks() const = 0;
  virtual void set_automatically_checks(bool on) = 0;
  virtual bool automatically_downloads() const = 0;
  virtual void set_automatically_downloads(bool on) = 0;

  // The stand-in, with the release feed that `TAVLO_UPDATER_FEED` names, if any.
  static std::unique_ptr<UpdaterBackend> create(const std::string& current_version);
};

// What the stand-in is told at creation.
struct StandInOptions {
  // This app's version; only releases newer than it are offered.
  std::string current_version;
  // The release feed, a JSON file:
  //   {"releases": [{"version": "1.2.0", "file": "Tavlo-1.2.0.zip", "sha256": "<hex>"}, ...],
  //    "automaticallyChecks": true, "automaticallyDownloads": false}
  // A release's `file` is relative to the feed's folder. Without a feed the updater can never
  // check.
  std::optional<std::string> feed;
  // Where downloads go, one folder per version; default `Library/Caches/Tavlo/Updates`.
  std::optional<std::string> downloads;
};

// An updater whose releases come from a feed file. A check picks the newest release above the
// current version; when downloads are automatic it copies the release's file into the downloads
// folder and verifies its SHA-256 against the feed before offering it for install. Installing
// only appends "<version> <file>" to `installed` in the downloads folder: nothing downloaded is
// ever run, and the app keeps running. It shows no windows and schedules no checks of its own.
std::unique_ptr<UpdaterBackend> create_stand_in(StandInOptions options);

// Whether dotted version `a` is newer than `b`, comparing numbers part by part ("1.10" > "1.9",
// "1.2" == "1.2.0"); a part that is not a number counts as 0.
bool newer_version(const std::string& a, const std::string& b);

}  // namespace platform::updater
