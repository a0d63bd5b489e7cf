#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "Mac/UI/Settings/DeviceRowState.h"

class QLabel;
class QMenu;
class QProgressBar;
class QToolButton;

namespace tavlo {

class ToggleSwitch;

// One paired phone: its symbol, name and when it was last seen, its Terminal & Files switch and
// its actions (revoke). Compact, it is the menu's card; full, it is two rows of the settings
// window's Devices pane. Reads the device from the model on each drawing and is disabled while
// an action on it runs. GUI thread.
class DeviceRow : public QWidget {
 public:
  struct Options {
    bool compact = false;
    // Asks before an action; default: a modal alert after bringing the app to the front.
    Confirm confirm;
    // Now, for the last-seen text. Default: the system clock.
    std::function<DevicesModel::Date()> now;
  };

  DeviceRow(DevicesModel& model, DevicesModel::Device device, Options options,
            QWidget* parent = nullptr);

  const std::string& deviceId() const { return device_.id; }
  ToggleSwitch* shellSwitch() const { return switch_; }
  QToolButton* actionsButton() const { return actionsButton_; }
  QMenu* actionsMenu() const { return actions_; }
  QLabel* lastSeenLabel() const { return lastSeen_; }
  QProgressBar* progress() const { return progress_; }
  // How often the user refused to let the device open a shell.
  int declined() const { return declined_; }

  // The alert the row asks with unless told otherwise: true when its first button is chosen.
  static bool askWithAlert(const Confirmation& confirmation, QWidget* over);

 private:
  QWidget* identityLine();
  void render();

  DevicesModel& model_;
  DevicesModel::Device device_;
  Options options_;
  Confirm confirm_;
  int declined_ = 0;

  QLabel* name_ = nullptr;
  QLabel* lastSeen_ = nullptr;
  QProgressBar* progress_ = nullptr;
  QToolButton* actionsButton_ = nullptr;
  QMenu* actions_ = nullptr;
  ToggleSwitch* switch_ = nullptr;
};

}  // namespace tavlo
