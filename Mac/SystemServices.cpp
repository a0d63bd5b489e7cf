
/*
 * Puts the AppServices interface on top of the process-wide shared objects that do the work, and
 * builds the shared AppModel and Updates. Most calls are passed straight on; those that may take
 * long run through Runtime::detached, so their caller doesn't wait for them. The stream and
 * terminal servers get their paused state and callback before they start, so neither can run
 * without them. The adapter's own state is the display watch, which decides how screen changes
 * reach the away mode and the monitors. Updates looks back at the model to learn whether the Mac
 * is in use.
 */
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMetaObject>
#include <QScreen>

#include "Mac/API/LocalAPI.h"
#include "Mac/AppRoutes.h"
#include "Mac/Away/AwayMode.h"
#include "Mac/Core/AccessCode.h"
#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"
#include "Mac/Displays/Displays.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/HomeAssistant/HomeAssistantDisplays.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Monitors/Monitors.h"
#include "Mac/Notifications/NotificationRecorder.h"
#include "Mac/Screen/StreamServer.h"
#include "Mac/Setup/ServerInstaller.h"
#include "Mac/Terminal/TerminalServer.h"
#include "Mac/Updates/Updates.h"
#include "common/process.h"
#include "platform/capture/capture.h"
#include "platform/displays/display_watch.h"
#include "platform/loginitem/loginitem.h"
#include "platform/permissions/permissions.h"

namespace tavlo {
namespace {

using platform::permissions::Automation;
using platform::permissions::Permissions;

// The switch has no default, so a compiler can warn when an answer is added. Unknown shares the
// last return with any value outside the enum.
PermissionsModel::AutomationStatus automationStatus(Automation answer) {
  switch (answer) {
    case Automation::allowed:
      return PermissionsModel::AutomationStatus::allowed;
    case Automation::denied:
      return PermissionsModel::AutomationStatus::denied;
    case Automation::notAsked:
      return PermissionsModel::AutomationStatus::notAsked;
    case Automation::unknown:
      break;
  }
  return PermissionsModel::AutomationStatus::unknown;
}

platform::permissions::Kind kindOf(Permission permission) {
  using platform::permissions::Kind;
  switch (permission) {
    case Permission::screenRecording:
      return Kind::screenRecording;
    case Permission::accessibility:
      return Kind::accessibility;
    case Permission::fullDiskAccess:
      return Kind::fullDiskAccess;
    case Permission::automation:
      break;
  }
  return Kind::automation;
}

class SystemServices : public AppServices {
 public:
  // The three answers are asked for anew on each call and not kept here, so this class can't hold
  // on to a stale one.
  bool screenRecording() override { return Permissions::shared().screen_recording(); }
  bool accessibility() override { return Permissions::shared().accessibility(); }
  bool fullDiskAccess() override { return Permissions::shared().full_disk_access(); }
  bool requestScreenRecording() override {
    return Permissions::shared().request_screen_recording();
  }
  void promptAccessibility() override { Permissions::shared().prompt_accessibility(); }
  std::optional<std::string> unavailable(Permission permission) override {
    return Permissions::shared().unavailable(kindOf(permission));
  }
  void checkAutomation(bool ask, AutomationDone done) override {
    // The check blocks while the system's consent prompt is up.
    Runtime::detached([ask, done = std::move(done)] {
      auto& permissions = Permissions::shared();
      auto status = automationStatus(permissions.automation(ask));
      // An allowed answer carries no reason; any other looks one up. The callback runs inside the
      // detached task, so one that touches main-thread objects has to get there itself.
      done(status, status == PermissionsModel::AutomationStatus::allowed
                       ? std::nullopt
                       : permissions.unavailable(platform::permissions::Kind::automation));
    });
  }
  void openSettingsPage(const std::string& url) override {
    // A failure ends in the log; the caller gets no sign of it.
    if (auto opened = Permissions::shared().open_settings(url); !opened) {
      log("permissions: couldn't open " + url + ": " + opened.error().message);
    }
  }
  void relaunch() override {
    if (auto program = AppBundle::program()) (void)AppBundle::relaunchLater(*program);
    // Queued, so the quit happens once control is back in the event loop and the code that asked
    // for the relaunch can finish first.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit,
                              Qt::QueuedConnection);
  }

  bool loginItemEnabled() override { return platform::loginitem::enabled(); }
  Result<void> setLoginItem(bool on) override {
    // Turning it off needs no program path, so it works even when the running executable can't be
    // determined.
    if (!on) return platform::loginitem::disable();
    auto program = own_executable();
    if (!program) return Error{program.error().message};
    return platform::loginitem::enable(*program);
  }
  std::optional<std::string> otherCopy() override { return AppModel::other(); }

  void startStreamServer(bool paused, std::function<void(const StreamStatus&)> onStatus) override {
    auto& server = StreamServer::shared();
    server.setPaused(paused);
    server.setOnStatus(std::move(onStatus));
    server.start();
  }
  void startLocalAPI() override {
    // What the notification routes read; joining the session bus may wait for it.
    Runtime::detached([] { NotificationRecorder::shared().start(); });
    auto& api = LocalAPI::shared();
    // Routes and the pause rule are in place before start(), so the first request already meets
    // both.
    AppRoutes::registerRoutes(api);
    // The rule is a function that reads the stream server's flag, not a copy of it, so later
    // pauses count without telling the API.
    api.refuseWhilePaused([] { return StreamServer::shared().paused(); });
    api.start();
  }
  void startDisplays() override { Displays::shared().start(); }
  void startHomeAssistant() override {
    followDisplays(HomeAssistant::shared(), Displays::shared());
    HomeAssistant::shared().start();
  }
  void startTerminalServer(bool paused, std::function<void(int)> onChange) override {
    auto& server = TerminalServer::shared();
    server.setPaused(paused);
    server.setOnChange(std::move(onChange));
    server.start();
  }

  void startMonitors() override {
    // The away-mode keeper first; the monitor controller hands it the monitor settings and its
    // game mode's wish, away while the game monitor leaves the Mac's input.
    auto& away = AwayMode::shared();
    away.start();
    auto& monitors = Monitors::shared();
    // The captures refer to the shared objects, not to locals of this function, so the callbacks
    // outlast its return.
    monitors.setAway({[&away](const MonitorSettings& settings) { away.configure(settings); },
                      [&away](bool wish) { away.set(wish); }});
    monitors.start();
    // A change of the screens (a monitor plugged in or out, or the arrangement changed) lets the
    // away mode check its arrangement, then looks for the monitors again. The display server
    // tells every change; without one, what the windowing system tells.
    auto changed = [&away, &monitors] {
      away.screensChanged();
      monitors.attachChannels();
    };
    // The watch's callback is passed to the main thread through onMain; the Qt signals further
    // down call the same function directly.
    displayWatch_ =
        platform::displays::DisplayWatch::start([changed] { Runtime::onMain(changed); });
    // With a watch running the Qt signals stay unconnected, or one change would be handled twice.
    if (displayWatch_) return;
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
      auto follow = [changed](QScreen* screen) {
        // The screen is also the context object, so its connection goes away with it and removal
        // needs no disconnect.
        QObject::connect(screen, &QScreen::geometryChanged, screen, changed);
      };
      // screenAdded tells only of later screens, so those present now are followed here. With two
      // at the start and one plugged in later, the loop connects two and the handler below the
      // third.
      for (QScreen* screen : QGuiApplication::screens()) follow(screen);
      QObject::connect(gui, &QGuiApplication::screenAdded, gui, [changed, follow](QScreen* screen) {
        follow(screen);
        changed();
      });
      QObject::connect(gui, &QGuiApplication::screenRemoved, gui, changed);
    }
  }

  void ensureLaunchAgent() override {
    Runtime::detached([] { ServerInstaller::ensure(); });
  }
  void restartLaunchAgent() override {
    Runtime::detached([] { ServerInstaller::restart(); });
  }
  std::string serverProblem() override { return ServerInstaller::whyNotRunning(); }
  void prefetchAccessCode() override {
    Runtime::detached([] { (void)AccessCode::value(); });
  }
  void applyPaused(bool paused) override {
    // This also covers the local API, whose pause rule reads this same flag.
    StreamServer::shared().setPaused(paused);
    // Pausing detaches every terminal connection, at every assignment; resuming reopens nothing.
    TerminalServer::shared().setPaused(paused);
  }

 private:
  // Null until startMonitors runs, and afterwards when no watch could be started, which is the
  // case that falls back to Qt's signals.
  std::unique_ptr<platform::displays::DisplayWatch> displayWatch_;
};

}  // namespace

std::shared_ptr<AppServices> AppServices::system() {
  return std::make_shared<SystemServices>();
}

AppModel& AppModel::shared() {
  // Made on first use and deliberately not deleted, so code still running at exit can't meet a
  // destroyed model.
  static auto* model = new AppModel(Options{.services = AppServices::system()});
  return *model;
}

Updates& Updates::shared() {
  // The Mac is in use while a phone watches the screen or has a terminal open.
  static auto* updates = [] {
    Options options;
    options.busy = [] {
      // Fetched when the question is asked, so creating Updates doesn't itself create the model.
      auto& model = AppModel::shared();
      return model.stream().viewing || model.terminals() > 0;
    };
    return new Updates(std::move(options));
  }();
  return *updates;
}

}  // namespace tavlo
