/*
 * Builds the models, starts the services in order and then repeats a refresh pass for as long as
 * the model lives. Reports from the two servers go through the relay before they change `stream_`
 * or `terminals_`, and the menu bar's image and text are worked out from those fields and the
 * models on each call.
 */
#include "Mac/Model/AppModel.h"

#include <QMetaObject>
#include <QTimer>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/ModelRelay.h"
#include "Mac/Setup/InstanceLock.h"
#include "Mac/Setup/Migration.h"

namespace tavlo {

const std::optional<std::string>& AppModel::other() {
  // A function-local static: the lock is taken at the first call and held until the process exits.
  static InstanceLock lock(InstanceLock::defaultPath(), AppBundle::path().value_or(""));
  return lock.other();
}

// The callback for `devices_` names `server_`, which is built after it, so it must not run during
// construction.
AppModel::AppModel(Options options)
    : services_(options.services),
      daemon_(options.daemon ? options.daemon : &DaemonClient::shared()),
      options_(options),
      relay_(std::make_shared<ModelRelay>(this)),
      general_(*services_),
      permissions_(*services_),
      devices_(*daemon_, [this](std::function<void()> done) { server_.refresh(std::move(done)); }),
      server_(*services_, *daemon_, devices_, general_, options.restartPollDelay) {
  Migration::run();

  if (auto other = services_->otherCopy()) {
    log("another Tavlo is running (" + *other + "); this copy quits");
    // The models exist, but no service and no refresh loop has been started.
    return;
  }

  bool paused = general_.paused();
  services_->startStreamServer(paused, [relay = relay_, this](const StreamStatus& status) {
    relay->post([this, status] { assignField(this, stream_, status, &AppModel::streamChanged); });
  });
  services_->startLocalAPI();
  // The displays, Home Assistant, then the monitors, which start the away mode ahead of
  // themselves.
  services_->startDisplays();
  services_->startHomeAssistant();
  services_->startMonitors();
  services_->startTerminalServer(paused, [relay = relay_, this](int count) {
    relay->post(
        [this, count] { assignField(this, terminals_, count, &AppModel::terminalsChanged); });
  });
  services_->ensureLaunchAgent();
  general_.offerLoginItem();
  // Queued, so the first pass runs from the event loop, after the constructor has returned.
  QMetaObject::invokeMethod(
      this, [this] { refreshPass(); }, Qt::QueuedConnection);
}

AppModel::~AppModel() {
  relay_->close();
}

// The first match wins: a screen being viewed shows as in use even while paused.
// `menuBarDescription` tests in the same order and must stay in step.
std::string AppModel::menuBarImage() const {
  if (stream_.viewing || terminals_ > 0) return "MenuBarInUse";
  if (general_.paused()) return "MenuBarPaused";
  if (!server_.running()) return "MenuBarWaiting";
  return devices_.list().empty() ? "MenuBarWaiting" : "MenuBarReady";
}

std::string AppModel::menuBarDescription() const {
  if (stream_.viewing) return "Tavlo: your screen is being viewed";
  if (terminals_ > 0) return "Tavlo: an iPhone has a terminal open";
  if (general_.paused()) return "Tavlo: remote access paused";
  if (!server_.running()) return "Tavlo: server not running";
  return devices_.list().empty() ? "Tavlo: no iPhone paired yet" : "Tavlo: idle";
}

// One pass of the refresh loop; the next starts `refreshInterval` after this one has ended.
void AppModel::refreshPass() {
  permissions_.refresh();
  general_.refresh();
  // The timer is armed only when the server's refresh reports back, so a slow pass delays the next
  // one instead of overlapping it.
  server_.refresh([this] {
    QTimer::singleShot(options_.refreshInterval, Qt::PreciseTimer, this, [this] { refreshPass(); });
  });
}

}  // namespace tavlo
