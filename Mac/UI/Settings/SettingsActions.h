#pragma once

#include <functional>
#include <string>

#include "Mac/UI/Settings/SettingsWindow.h"

namespace tavlo {

// What the app's windows hand to the desktop, and the settings window's actions as the app gives
// them. GUI thread.
class SettingsActions {
 public:
  // Opens a web page in the user's browser; only http and https addresses are opened. A refusal
  // or failure is logged.
  static void openWebPage(const std::string& url);
  // Opens the desktop's settings of the programs that start at login (else the autostart folder);
  // a failure is logged.
  static void openLoginItems();
  // The settings window's actions in the app: windows by id through `openWindow`, web pages and
  // the login items through the desktop; everything else the window's defaults.
  static SettingsWindow::Actions forApp(std::function<void(const std::string& id)> openWindow);
};

}  // namespace tavlo
