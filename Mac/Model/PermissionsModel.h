#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Mac/Model/Permission.h"

namespace tavlo {

class AppServices;
class ModelRelay;

// The privacy permissions the app needs, as last read, and the ways to ask for them. Lives on the
// GUI thread, as the other models do.
class PermissionsModel : public QObject {
  Q_OBJECT

 public:
  enum class AutomationStatus { unknown, allowed, denied, notAsked };

  // Reads the permissions once.
  explicit PermissionsModel(AppServices& services);
  ~PermissionsModel() override;

  bool screenRecording() const { return screenRecording_; }
  bool accessibility() const { return accessibility_; }
  bool fullDiskAccess() const { return fullDiskAccess_; }
  AutomationStatus automation() const { return automation_; }

  // Whether `permission` is granted, as last read.
  bool allowed(Permission permission) const;
  // Why `permission` can't be had on this computer, as last read: it isn't granted, and asking
  // or opening its settings would change nothing, so nothing should offer to.
  std::optional<std::string> unavailable(Permission permission) const;
  // Asks for `permission` the way that fits it: the system's prompt where there is one, else its
  // System Settings page. The flags follow on the next refresh, or through `refreshAutomation`.
  void request(Permission permission);
  // Checks automation in the background and stores the answer; with `ask` the system may prompt.
  void refreshAutomation(bool ask);
  void openSettings(Permission permission);
  // Starts a new copy of the app and quits this one, for a grant that only a new process sees.
  void relaunch();

  // Reads the permissions again (automation is only read by `refreshAutomation`).
  void refresh();
  void setAutomation(AutomationStatus automation,
                     std::optional<std::string> unavailable = std::nullopt);

 signals:
  void screenRecordingChanged();
  void accessibilityChanged();
  void fullDiskAccessChanged();
  void automationChanged();

 private:
  AppServices& services_;
  std::shared_ptr<ModelRelay> relay_;
  bool screenRecording_ = false;
  bool accessibility_ = false;
  bool fullDiskAccess_ = false;
  AutomationStatus automation_ = AutomationStatus::unknown;
  std::array<std::optional<std::string>, kAllPermissions.size()> unavailable_;
};

}  // namespace tavlo
