/*
 * Caches which permissions are granted, along with the reasons why one can't be had, and picks the
 * way to ask for each. Three flags are read directly from the services, at construction and on
 * each refresh. Automation is checked through a callback instead, whose answer is relayed to the
 * model's thread and stored by `setAutomation`. Requests look at the cached state, so they act on
 * the last reading.
 */
#include "Mac/Model/PermissionsModel.h"

#include "Mac/Model/AppServices.h"
#include "Mac/Model/ModelRelay.h"

namespace tavlo {

PermissionsModel::PermissionsModel(AppServices& services)
    : services_(services),
      relay_(std::make_shared<ModelRelay>(this)),
      screenRecording_(services.screenRecording()),
      accessibility_(services.accessibility()),
      fullDiskAccess_(services.fullDiskAccess()) {
  // Automation is left out: its status stays unknown, with no reason, until an answer to
  // `refreshAutomation` arrives.
  for (auto permission :
       {Permission::screenRecording, Permission::accessibility, Permission::fullDiskAccess}) {
    unavailable_[std::size_t(permission)] = services.unavailable(permission);
  }
}

PermissionsModel::~PermissionsModel() {
  // An automation answer that comes after this is dropped instead of reaching a destroyed model.
  relay_->close();
}

bool PermissionsModel::allowed(Permission permission) const {
  switch (permission) {
    case Permission::screenRecording:
      return screenRecording_;
    case Permission::accessibility:
      return accessibility_;
    case Permission::fullDiskAccess:
      return fullDiskAccess_;
    case Permission::automation:
      return automation_ == AutomationStatus::allowed;
  }
  return false;
}

std::optional<std::string> PermissionsModel::unavailable(Permission permission) const {
  // A grant hides a reason that may still be stored.
  if (allowed(permission)) return std::nullopt;
  return unavailable_[std::size_t(permission)];
}

void PermissionsModel::request(Permission permission) {
  // Nothing to ask and no page that would help: the rows show the reason instead.
  if (unavailable(permission)) return;
  switch (permission) {
    case Permission::screenRecording:
      // The page is the fallback, opened only when the request returns false.
      if (!services_.requestScreenRecording()) openSettings(permission);
      return;
    case Permission::accessibility:
      // The system's prompt only says where to go; the page is opened in every case.
      services_.promptAccessibility();
      openSettings(permission);
      return;
    case Permission::fullDiskAccess:
      openSettings(permission);
      return;
    case Permission::automation:
      // A refusal is never asked again by the system: only the page can change it.
      if (automation_ == AutomationStatus::denied) {
        openSettings(permission);
      } else {
        // Unknown, not asked and even allowed end here; the answer comes later, through
        // `setAutomation`.
        refreshAutomation(true);
      }
      return;
  }
}

void PermissionsModel::refreshAutomation(bool ask) {
  services_.checkAutomation(
      ask, [relay = relay_, this](AutomationStatus status, std::optional<std::string> reason) {
        // The callback may run on another thread, so it only hands the answer over and touches no
        // field itself.
        relay->post([this, status, reason = std::move(reason)] { setAutomation(status, reason); });
      });
}

void PermissionsModel::openSettings(Permission permission) {
  services_.openSettingsPage(settingsPageURL(permission));
}

void PermissionsModel::relaunch() {
  services_.relaunch();
}

void PermissionsModel::refresh() {
  struct Flag {
    Permission permission;
    bool PermissionsModel::*field;
    bool granted;
    void (PermissionsModel::*changed)();
  };
  // The three grants are read while this list is built, before the first signal goes out.
  for (const auto& flag : {
           Flag{Permission::screenRecording, &PermissionsModel::screenRecording_,
                services_.screenRecording(), &PermissionsModel::screenRecordingChanged},
           Flag{Permission::accessibility, &PermissionsModel::accessibility_,
                services_.accessibility(), &PermissionsModel::accessibilityChanged},
           Flag{Permission::fullDiskAccess, &PermissionsModel::fullDiskAccess_,
                services_.fullDiskAccess(), &PermissionsModel::fullDiskAccessChanged},
       }) {
    // The reason first, so that whoever the signal wakes reads the two together.
    auto reason = flag.granted ? std::nullopt : services_.unavailable(flag.permission);
    // Must be compared before the move below overwrites the old reason. A flag that stays false
    // with a new reason still emits its signal.
    bool reasonChanged = reason != unavailable_[std::size_t(flag.permission)];
    unavailable_[std::size_t(flag.permission)] = std::move(reason);
    bool flagChanged = this->*flag.field != flag.granted;
    this->*flag.field = flag.granted;
    if (flagChanged || reasonChanged) emit(this->*flag.changed)();
  }
}

void PermissionsModel::setAutomation(AutomationStatus automation,
                                     std::optional<std::string> unavailable) {
  auto& reason = unavailable_[std::size_t(Permission::automation)];
  // Worked out before either value is stored; the signal follows once both are, so a listener sees
  // a matching pair.
  bool changed = automation_ != automation || reason != unavailable;
  automation_ = automation;
  reason = std::move(unavailable);
  if (changed) emit automationChanged();
}

}  // namespace tavlo
