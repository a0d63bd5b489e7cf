#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Setup/ServerInstaller.h"
#include "Mac/Updates/Updates.h"

namespace {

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

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  quitOnSignals(app);

  tavlo::AppModel::shared();
  if (tavlo::AppModel::other()) {
    // The model logged the other copy and started nothing; this copy leaves a second after
    // launching, without a goodbye, since the daemon watches the other one.
    QTimer::singleShot(1000, &app, &QCoreApplication::quit);
    return app.exec();
  }
  // Launching has finished once the event loop runs.
  QTimer::singleShot(0, &app, [] { tavlo::Updates::shared().start(); });
  QObject::connect(&app, &QCoreApplication::aboutToQuit, [] {
    tavlo::AppWatch::post("goodbye", /*wait=*/true);
    tavlo::ServerInstaller::shutdown();
  });
  return app.exec();
}
