/*
 * Turns the updater framework's callbacks into observable state on the GUI thread and decides when
 * a downloaded update is installed. The Delegate queues each event to that thread, where it
 * changes the available, waiting or ready version. A ready update arrives in hold() with its
 * install function, which runs at once if a phone had asked for it, and otherwise on a later
 * request or once the Mac has been idle long enough. Each of these ways ends in runInstall(),
 * which uses the function up. The API routes hop to the same thread, so the state needs no lock.
 */
#include "Mac/Updates/Updates.h"

#include <utility>

#include <QCoreApplication>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "common/clock.h"
#include "platform/defaults/plist.h"
#include "platform/updater/updater.h"

namespace tavlo {
namespace {

// A phone that keeps asking for the status makes the app read the release feed at most this often.
constexpr auto kBackgroundCheckInterval = std::chrono::seconds(600);
// Between a phone's install request and the install, so the reply reaches the phone before the
// app quits.
constexpr auto kInstallPause = std::chrono::seconds(1);
// A ready update waits until the Mac was found idle at this many checks in a row, this far apart.
constexpr auto kIdleCheckInterval = std::chrono::seconds(60);
// With checks 60 seconds apart, an idle Mac installs 120 seconds after the update became ready. If
// it is busy at 120, the count starts over and the earliest install is at 240.
constexpr int kIdleChecksBeforeInstall = 2;

constexpr const char* kNothingToInstall =
    "updates: a phone asked to update, but there's nothing to install";

// Gives an empty string when the app has no bundle, the property list can't be read, or the
// version key is missing or not a string.
std::string bundleVersion() {
  auto bundle = AppBundle::path();
  if (!bundle) return "";
  auto info = platform::Plist::readFile(*bundle + "/Contents/Info.plist");
  if (!info) return "";
  auto version = info->get("CFBundleShortVersionString");
  return version ? version->stringValue().value_or("") : "";
}

// Signals only a real change, and only after the field is set, so a slot reads the new value. T is
// deduced from both the field and the value, which is why callers wrap a plain version in
// std::optional.
template <class T, class Signal>
void assign(Updates* model, T& field, T value, Signal changed) {
  if (field == value) return;
  field = std::move(value);
  emit(model->*changed)();
}

}  // namespace

// Answers the framework at once where it must, and hands everything else to the GUI thread with
// copies of what it needs.
class Updates::Delegate : public platform::updater::UpdaterDelegate {
 public:
  explicit Delegate(Updates& model) : model_(model) {}

  // The queued work holds the model and its own copy of the version, not this delegate or the
  // caller's string.
  void found_update(const std::string& version) override {
    Runtime::onMain([&model = model_, version] {
      assign(&model, model.available_, std::optional(version), &Updates::availableChanged);
    });
  }
  void found_no_update() override {
    Runtime::onMain([&model = model_] {
      assign(&model, model.available_, std::optional<std::string>(), &Updates::availableChanged);
      model.dropPhoneRequest();
    });
  }
  void aborted(const std::string&) override {
    Runtime::onMain([&model = model_] {
      // An update already held for install stays on offer when a later session aborts.
      if (model.ready_) return;
      assign(&model, model.available_, std::optional<std::string>(), &Updates::availableChanged);
      model.dropPhoneRequest();
    });
  }
  // Returns before hold() has run, since that is only queued here. The lambda is mutable so that
  // the install function can be moved on into the model.
  bool will_install_on_quit(const std::string& version, std::function<void()> install) override {
    Runtime::onMain([&model = model_, version, install = std::move(install)]() mutable {
      model.hold(version, std::move(install));
    });
    return true;
  }
  bool supports_gentle_reminders() override { return true; }
  // The framework shows its windows only for an update found while the user was looking.
  bool should_show_scheduled_update(bool immediate_focus) override { return immediate_focus; }
  void will_show_update(bool shows_itself, const std::string& version) override {
    Runtime::onMain([&model = model_, shows_itself, version] {
      // A version waits for the user's attention only when the framework doesn't show the update
      // itself; otherwise an earlier one is cleared.
      assign(&model, model.waiting_, shows_itself ? std::nullopt : std::optional(version),
             &Updates::waitingChanged);
    });
  }
  void user_attended() override { clearWaiting(); }
  void session_will_finish() override { clearWaiting(); }

 private:
  void clearWaiting() {
    Runtime::onMain([&model = model_] {
      assign(&model, model.waiting_, std::optional<std::string>(), &Updates::waitingChanged);
    });
  }

  Updates& model_;
};

// Fills each option left empty with the real implementation, so the rest of the class calls them
// without checking. The current version is read once, here, and reused by start() and status().
Updates::Updates(Options options) : options_(std::move(options)) {
  if (!options_.updater) options_.updater = platform::updater::UpdaterBackend::create;
  if (!options_.currentVersion) options_.currentVersion = bundleVersion;
  if (!options_.busy) options_.busy = [] { return false; };
  if (!options_.now) options_.now = [] { return Clock::get().monotonic_now(); };
  if (!options_.sleep) {
    options_.sleep = [](std::chrono::milliseconds delay, std::function<void()> wake) {
      // With the application object as context, the wake-up runs on that object's thread.
      QTimer::singleShot(delay, Qt::PreciseTimer, QCoreApplication::instance(), std::move(wake));
    };
  }
  current_ = options_.currentVersion();
}

Updates::~Updates() {
  // The updater's threads end before the delegate they call goes.
  canCheckObservation_.reset();
  updater_.reset();
}

bool Updates::automatic() const {
  return updater_ && updater_->automatically_checks();
}

// The updater keeps the setting, so there is no copy here to fall out of step. Before start() the
// call does nothing, and setting the same value sends no signal.
void Updates::setAutomatic(bool on) {
  if (!updater_ || updater_->automatically_checks() == on) return;
  updater_->set_automatically_checks(on);
  emit automaticChanged();
}

bool Updates::installsAutomatically() const {
  return updater_ && updater_->automatically_downloads();
}

void Updates::setInstallsAutomatically(bool on) {
  if (!updater_ || updater_->automatically_downloads() == on) return;
  updater_->set_automatically_downloads(on);
  emit installsAutomaticallyChanged();
}

// The delegate has to exist before the updater starts and may call it. A second call returns at
// once. The observer's value is passed to the GUI thread like the delegate's events.
void Updates::start() {
  if (updater_) return;
  delegate_ = std::make_unique<Delegate>(*this);
  updater_ = options_.updater(current_);
  updater_->start(*delegate_);
  canCheckObservation_ = updater_->observe_can_check([this](bool value) {
    Runtime::onMain([this, value] { assign(this, canCheck_, value, &Updates::canCheckChanged); });
  });
}

// Reading the status can also start a check. The first call may check at once, then a new check
// needs more than 600 seconds since the last: none at exactly 600, one at 601. The reply doesn't
// wait for the result, which a later call will show.
nlohmann::ordered_json Updates::status() {
  auto now = options_.now();
  if (!ready_ && canCheck_ &&
      (!lastBackgroundCheck_ || now - *lastBackgroundCheck_ > kBackgroundCheckInterval)) {
    lastBackgroundCheck_ = now;
    if (updater_) updater_->check_in_background();
  }
  nlohmann::ordered_json status;
  status["current"] = current_;
  // A ready version wins over an available one, and that over a waiting one. With none of them the
  // reply has no "version" key.
  if (auto version = ready_ ? ready_ : available_ ? available_ : waiting_)
    status["version"] = *version;
  status["ready"] = ready_.has_value();
  status["downloading"] = installRequested_;
  return status;
}

APIResponse Updates::requestInstall() {
  if (ready_) {
    log("updates: installing " + *ready_ + ", as a phone asked");
    // The install function is taken only when the pause ends, so if something else has run it by
    // then, this does nothing.
    options_.sleep(kInstallPause, [this] { runInstall(); });
    return APIResponse::json({{"ok", true}});
  }
  if (!updater_ || !updater_->automatically_downloads()) {
    return APIResponse::json({{"error", "Install the update on your Mac: Tavlo's menu shows it."}},
                             409);
  }
  // Set before the check starts, and left set even if no check can start now. It stays until
  // hold() serves the request or dropPhoneRequest() gives it up.
  installRequested_ = true;
  if (canCheck_) updater_->check_in_background();
  return APIResponse::json({{"ok", true}, {"downloading", true}});
}

void Updates::installNow() {
  runInstall();
}

void Updates::checkNow() {
  if (updater_) updater_->check_for_updates();
}

// Clearing the phone's request before installing means it is served once and status() stops
// reporting a download. Without a request, an idle watch starts with a count of its own.
void Updates::hold(const std::string& version, std::function<void()> install) {
  assign(this, ready_, std::optional(version), &Updates::readyChanged);
  install_ = std::move(install);
  if (installRequested_) {
    installRequested_ = false;
    log("updates: " + version + " downloaded; installing, as a phone asked");
    runInstall();
    return;
  }
  watchIdle(std::make_shared<int>(0));
}

// Does nothing unless a phone is waiting, so ordinary checks that find no update don't write the
// log line.
void Updates::dropPhoneRequest() {
  if (!installRequested_) return;
  installRequested_ = false;
  log(kNothingToInstall);
}

// One sleep of an idle watch. Each watch counts its own idle checks and ends once no install is
// held, whoever took it; a later `hold` starts a second watch beside it.
void Updates::watchIdle(std::shared_ptr<int> idleChecks) {
  // The shared counter carries the count from one sleep to the next within this watch. A busy
  // check sets it to zero, so the idle checks have to be consecutive.
  options_.sleep(kIdleCheckInterval, [this, idleChecks] {
    if (!install_) return;
    if (options_.busy()) {
      *idleChecks = 0;
    } else if (++*idleChecks >= kIdleChecksBeforeInstall) {
      runInstall();
      return;
    }
    watchIdle(idleChecks);
  });
}

// Empties install_ before calling, so when the phone's pause, the idle watch and installNow()
// overlap, only the first has something to run. The local copy also keeps the function alive while
// it runs, even if install_ is given a new one.
void Updates::runInstall() {
  auto install = std::exchange(install_, nullptr);
  if (install) install();
}

// The handlers keep a reference to `updates`, which must outlive the routes. Each blocks until the
// GUI thread has filled in its response, which is what makes capturing the local variable by
// reference valid.
void Updates::registerRoutes(LocalAPI& api, Updates& updates) {
  api.route("GET", "/api/update", [&updates](const APIRequest&) {
    APIResponse response;
    Runtime::onMainAndWait([&] { response = APIResponse::json(updates.status()); });
    return response;
  });
  api.route("POST", "/api/update", [&updates](const APIRequest&) {
    APIResponse response;
    Runtime::onMainAndWait([&] { response = updates.requestInstall(); });
    return response;
  });
}

}  // namespace tavlo
