#include "Mac/Model/PermissionsModel.h"

#include "Mac/Model/AppServices.h"
#include "Mac/Model/ModelSupport.h"

namespace tavlo {

PermissionsModel::PermissionsModel(AppServices& services)
    : services_(services),
      relay_(std::make_shared<ModelRelay>(this)),
      screenRecording_(services.screenRecording()),
      accessibility_(services.accessibility()),
      fullDiskAccess_(services.fullDiskAccess()) {}

PermissionsModel::~PermissionsModel() {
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

void PermissionsModel::request(Permission permission) {
  switch (permission) {
    case Permission::screenRecording:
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
        refreshAutomation(true);
      }
      return;
  }
}

void PermissionsModel::refreshAutomation(bool ask) {
  services_.checkAutomation(ask, [relay = relay_, this](AutomationStatus status) {
    relay->post([this, status] { setAutomation(status); });
  });
}

void PermissionsModel::openSettings(Permission permission) {
  services_.openSettingsPage(settingsPageURL(permission));
}

void PermissionsModel::relaunch() {
  services_.relaunch();
}

void PermissionsModel::refresh() {
  assignField(this, screenRecording_, services_.screenRecording(),
              &PermissionsModel::screenRecordingChanged);
  assignField(this, accessibility_, services_.accessibility(),
              &PermissionsModel::accessibilityChanged);
  assignField(this, fullDiskAccess_, services_.fullDiskAccess(),
              &PermissionsModel::fullDiskAccessChanged);
}

void PermissionsModel::setAutomation(AutomationStatus automation) {
  assignField(this, automation_, automation, &PermissionsModel::automationChanged);
}

}  // namespace tavlo
