#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Mac/Core/AppLog.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Pairing/PairingCard.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Setup/InstanceChannel.h"
#include "Mac/Setup/Migration.h"
#include "Mac/Setup/SchemeHandler.h"
#include "Mac/Setup/ServerInstaller.h"
#include "Mac/UI/MenuBar/AppCommands.h"
#include "Mac/UI/MenuBar/AppWindows.h"
#include "Mac/UI/MenuBar/MenuBarItem.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Onboarding/OnboardingWindow.h"
#include "Mac/UI/Pairing/PairWindow.h"
#include "Mac/UI/Pairing/PairingCardWindows.h"
#include "Mac/UI/Pairing/TerminalInvite.h"
#include "Mac/UI/Settings/SettingsActions.h"
#include "Mac/UI/Settings/SettingsWindow.h"
#include "Mac/Updates/Updates.h"

namespace {

using namespace tavlo;

int signalPipe[2] = {-1, -1};

void onSignal(int) {
  char byte = 1;
  (void)!::write(signalPipe[1], &byte, 1);
}

// SIGTERM and SIGINT (a logout, kill, Ctrl-C) end the app the way its Quit does, so it still says
// goodbye to the daemon.
void quitOnSignals(QCoreApplication& app) {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] {
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    QCoreApplication::quit();
  });
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

// The app's windows by id.
void declareWindows(AppWindows& windows, AppModel& model) {
  windows.declare(
      "setup",
      [&model, &windows] {
        auto actions =
            SettingsActions::forApp([&windows](const std::string& id) { windows.open(id); });
        actions.updates = &Updates::shared();
        return new SettingsWindow(model, Onboarding::shared(), std::move(actions));
      },
      [](QWidget& window) {
        auto& settings = static_cast<SettingsWindow&>(window);
        settings.showStoredPane();
        log("settings: showing the " + settings.currentPane() + " pane");
      });
  windows.declare("onboarding", [&model, &windows] {
    OnboardingWindow::Actions actions;
    actions.openWindow = [&windows](const std::string& id) { windows.open(id); };
    actions.openUrl = SettingsActions::openWebPage;
    return new OnboardingWindow(Onboarding::shared(), model, PairingModel::shared(), actions);
  });
  windows.declare("pair", [] { return PairWindow::create(PairingModel::shared()).release(); });
}

// A second copy hands its URL commands to the copy that runs (none is a reopen, which shows the
// settings) and ends: it starts nothing, says no goodbye since the daemon watches the other one,
// and needs no display for it, so that a link opened from a terminal without one still arrives.
// Nothing when this is the only copy.
std::optional<int> handOverToRunningCopy(const std::vector<std::string>& urls) {
  auto other = AppModel::other();
  if (!other) return std::nullopt;
  Migration::run();
  log("another Tavlo is running (" + *other + "); this copy quits");
  if (auto sent = InstanceChannel::send(InstanceChannel::defaultPath(), urls); !sent) {
    log("couldn't reach the Tavlo that runs: " + sent.error().message);
    return 1;
  }
  return 0;
}

// What keeps Qt from opening its X11 display, which it would end the process for with an abort
// (and a core file); nothing when there is a display, or another platform is chosen.
std::optional<std::string> missingDisplay() {
  auto set = [](const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
  };
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform) != "xcb") return std::nullopt;
  if (set("DISPLAY") || (!platform && set("WAYLAND_DISPLAY"))) return std::nullopt;
  return "DISPLAY is not set";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> urls(argv + 1, argv + argc);
  if (auto status = handOverToRunningCopy(urls)) return *status;
  if (auto missing = missingDisplay()) {
    std::string what = urls.empty() ? "" : " to take " + urls.front();
    log("no Tavlo is running" + what + ", and this one has no display to start on (" + *missing +
        "); scripts/run starts one with a private screen");
    return 1;
  }

  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  quitOnSignals(app);

  // Links the desktop opens start a copy of this program, which hands them to the one that runs.
  // Done before anything starts, so that no tool of it outlives an app that ends at once.
  SchemeHandler::ensure();
  auto& model = AppModel::shared();
  bool onboarding = Onboarding::shouldPresent(model.permissions().screenRecording(),
                                              model.permissions().accessibility());

  AppWindows windows;
  declareWindows(windows, model);
  auto openWindow = [&windows](const std::string& id) { windows.open(id); };

  auto& updates = Updates::shared();
  MenuActions actions;
  actions.openWindow = openWindow;
  actions.quit = [] { QCoreApplication::quit(); };
  actions.installUpdate = [&updates] { updates.installNow(); };
  actions.viewUpdate = [&updates] { updates.checkNow(); };
  actions.addInputs = [&updates](MenuState::Inputs& inputs) {
    inputs.updateReady = updates.ready();
    inputs.updateWaiting = updates.waiting();
  };
  MenuBarItem menuBar(model, actions);
  for (auto changed : {&Updates::readyChanged, &Updates::waitingChanged}) {
    QObject::connect(&updates, changed, &menuBar.panel(),
                     [&menuBar] { menuBar.panel().scheduleRender(); });
  }

  AppCommandTargets targets;
  targets.paused = [&model] { return model.general().paused(); };
  targets.setPaused = [&model](bool paused) { model.general().setPaused(paused); };
  targets.confirmResume = [] { return AppCommands::askToResume(); };
  targets.startOnboarding = [](const std::optional<std::string>& step) {
    AppCommands::startOnboarding(Onboarding::shared(), step);
  };
  targets.openWindow = openWindow;

  auto channel = InstanceChannel::listen(InstanceChannel::defaultPath(),
                                         [&](std::vector<std::string> arguments) {
                                           if (arguments.empty()) {
                                             windows.open("setup");
                                           } else {
                                             AppCommands::run(arguments, targets);
                                           }
                                         });
  if (!channel) log("another Tavlo can't reach this one: " + channel.error().message);

  if (onboarding) windows.open("onboarding");
  bool permitted = model.permissions().screenRecording() && model.permissions().accessibility();
  if (!permitted && !onboarding) windows.open("setup");
  // The pairing-code card on every screen while the daemon runs a code pairing.
  new PairingCardWindows(PairingCard::shared(), &app);
  // Where nobody sees the screen (scripts/run without a display), the pair window's invite goes
  // to the terminal instead.
  if (const char* terminal = std::getenv("TAVLO_PAIR_IN_TERMINAL"); terminal && *terminal)
    new TerminalInvite(PairingModel::shared(), {}, &app);
  // Launching has finished once the event loop runs.
  QTimer::singleShot(0, &app, [&] {
    updates.start();
    AppCommands::run(urls, targets);
  });

  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
    AppWatch::post("goodbye", /*wait=*/true);
    ServerInstaller::shutdown();
  });
  return app.exec();
}
