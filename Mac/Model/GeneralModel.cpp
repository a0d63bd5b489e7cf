/*
 * Keeps the pause and Open at login switches in step with the saved defaults and the system's
 * login item. The pause is read once at construction and written through on each assignment, while
 * the login state is taken from the services again after each attempt to switch it.
 */
#include "Mac/Model/GeneralModel.h"

#include "Mac/Core/AppLog.h"
#include "Mac/Model/AppServices.h"
#include "Mac/Model/ModelRelay.h"
#include "platform/defaults/defaults.h"

namespace tavlo {

GeneralModel::GeneralModel(AppServices& services)
    : services_(services),
      paused_(platform::Defaults::standard().boolValue("paused")),
      launchAtLogin_(services.loginItemEnabled()) {}

void GeneralModel::setPaused(bool paused) {
  // ServerModel listens to this signal, so its hello with the new pause is sent from here, before
  // the value is saved.
  assignField(this, paused_, paused, &GeneralModel::pausedChanged);
  (void)platform::Defaults::standard().setBool("paused", paused);
  services_.prefetchAccessCode();
  services_.applyPaused(paused);
}

void GeneralModel::setLaunchAtLogin(bool on) {
  assignField(this, launchAtLoginError_, std::optional<std::string>(),
              &GeneralModel::launchAtLoginErrorChanged);
  if (auto switched = services_.setLoginItem(on); !switched) {
    const std::string& reason = switched.error().message;
    log("launch at login: " + reason);
    assignField(
        this, launchAtLoginError_,
        std::optional<std::string>(std::string("Couldn't ") + (on ? "turn on" : "turn off") +
                                   " Open at login: " + reason),
        &GeneralModel::launchAtLoginErrorChanged);
  }
  // Runs after a failure too, and stores what the services report rather than `on`.
  assignField(this, launchAtLogin_, services_.loginItemEnabled(),
              &GeneralModel::launchAtLoginChanged);
}

void GeneralModel::offerLoginItem() {
  auto& defaults = platform::Defaults::standard();
  if (defaults.boolValue("loginItemOffered")) return;
  (void)defaults.setBool("loginItemOffered", true);
  if (!launchAtLogin_) setLaunchAtLogin(true);
}

void GeneralModel::refresh() {
  assignField(this, launchAtLogin_, services_.loginItemEnabled(),
              &GeneralModel::launchAtLoginChanged);
}

}  // namespace tavlo
