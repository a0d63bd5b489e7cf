#pragma once

#include <memory>
#include <string>

#include <QObject>

#include "Mac/UI/MenuBar/MenuPanel.h"

class QSystemTrayIcon;

namespace tavlo {

class AppModel;

// The app's item in the desktop's tray: the model's menu-bar image with its description as the
// tooltip, and a click opens the menu panel beside it. GUI thread.
class MenuBarItem : public QObject {
 public:
  MenuBarItem(AppModel& model, MenuActions actions);
  ~MenuBarItem() override;

  QSystemTrayIcon& icon() { return *icon_; }
  MenuPanel& panel() { return *panel_; }
  // The image shown now, by name.
  const std::string& imageName() const { return image_; }

  // Opens the panel beside the item, or closes it when it is open.
  void togglePanel();

 private:
  void render();

  AppModel& model_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::unique_ptr<MenuPanel> panel_;
  std::string image_;
};

}  // namespace tavlo
