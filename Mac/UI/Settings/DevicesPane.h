#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "Mac/UI/Settings/DeviceRowState.h"

namespace tavlo {

class AppModel;

// The Devices pane: a row per paired device, or why there is none, the list's error, and pairing
// another. Drawn once from the model; the window builds it anew when the list changes. GUI thread.
//
// Object names: "noDevices", "deviceError", "pair"; each device's rows are a DeviceRow.
class DevicesPane : public QWidget {
 public:
  // `openWindow` opens the "pair" window; `confirm` is how the rows ask before an action.
  DevicesPane(AppModel& model, Confirm confirm,
              std::function<void(const std::string& id)> openWindow, QWidget* parent = nullptr);

 private:
  QWidget* deviceList(const Confirm& confirm);
  QWidget* pairing();

  AppModel& model_;
  std::function<void(const std::string& id)> openWindow_;
};

}  // namespace tavlo
