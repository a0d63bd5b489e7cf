#pragma once

#include <set>
#include <string>

#include <QWidget>

#include "Mac/Model/Permission.h"

class QListWidget;
class QStackedWidget;
class QVBoxLayout;

namespace tavlo {

class AppModel;

// The settings window ("Tavlo Settings") in its least form: a sidebar of panes and the pane
// stored in the preferences ("settingsPane", "general" by default). General lists the
// permissions, Devices the paired devices; the other panes hold their title until they are
// built. Choosing a pane stores it. GUI thread.
class SettingsWindow : public QWidget {
 public:
  explicit SettingsWindow(AppModel& model, QWidget* parent = nullptr);

  // Shows the stored pane; an id that names no pane shows General.
  void showStoredPane();
  std::string currentPane() const;

 private:
  QWidget* generalPane();
  QWidget* devicesPane();
  void fillDevices();

  AppModel& model_;
  std::set<Permission> asked_;
  QListWidget* sidebar_;
  QStackedWidget* panes_;
  QVBoxLayout* devices_ = nullptr;
};

}  // namespace tavlo
