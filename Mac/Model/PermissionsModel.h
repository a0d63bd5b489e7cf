#pragma once

#include <QObject>

namespace tavlo {

class AppServices;

// The privacy permissions the app needs, as last read, and the automation answer. Lives on the
// GUI thread, as the other models do.
class PermissionsModel : public QObject {
  Q_OBJECT

 public:
  enum class AutomationStatus { unknown, allowed, denied, notAsked };

  // Reads the permissions once.
  explicit PermissionsModel(AppServices& services);

  bool screenRecording() const { return screenRecording_; }
  bool accessibility() const { return accessibility_; }
  bool fullDiskAccess() const { return fullDiskAccess_; }
  AutomationStatus automation() const { return automation_; }

  // Reads the permissions again.
  void refresh();
  void setAutomation(AutomationStatus automation);

 signals:
  void screenRecordingChanged();
  void accessibilityChanged();
  void fullDiskAccessChanged();
  void automationChanged();

 private:
  AppServices& services_;
  bool screenRecording_ = false;
  bool accessibility_ = false;
  bool fullDiskAccess_ = false;
  AutomationStatus automation_ = AutomationStatus::unknown;
};

}  // namespace tavlo
