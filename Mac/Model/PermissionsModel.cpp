#include "Mac/Model/PermissionsModel.h"

#include "Mac/Model/AppServices.h"
#include "Mac/Model/ModelSupport.h"

namespace tavlo {

PermissionsModel::PermissionsModel(AppServices& services)
    : services_(services),
      screenRecording_(services.screenRecording()),
      accessibility_(services.accessibility()),
      fullDiskAccess_(services.fullDiskAccess()) {}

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
