/*
 * Gives the settings window its links to the desktop. forApp builds the window's actions from the
 * two openers here and the caller's openWindow; the openers return nothing, so a failure shows
 * only in the log.
 */
#include "Mac/UI/Settings/SettingsActions.h"

#include <QUrl>

#include "Mac/Core/AppLog.h"
#include "platform/loginitem/loginitem.h"
#include "platform/workspace/workspace.h"

namespace tavlo {

void SettingsActions::openWebPage(const std::string& url) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  // The scheme check keeps file addresses and other non-web links from reaching the desktop's
  // opener.
  if (!address.isValid() || (address.scheme() != "https" && address.scheme() != "http")) {
    log("not opening " + url + ": not a web address");
    return;
  }
  if (auto opened = platform::workspace::open_url(url); !opened) {
    log("couldn't open " + url + ": " + opened.error().message);
  }
}

void SettingsActions::openLoginItems() {
  if (auto opened = platform::loginitem::open_settings(); !opened) {
    log("couldn't show the login items: " + opened.error().message);
  }
}

SettingsWindow::Actions SettingsActions::forApp(
    std::function<void(const std::string& id)> openWindow) {
  // `updates` stays null here and has no default: whoever builds the window must set it, or the
  // constructor throws.
  SettingsWindow::Actions actions;
  actions.openWindow = std::move(openWindow);
  actions.openUrl = openWebPage;
  actions.openLoginItems = openLoginItems;
  return actions;
}

}  // namespace tavlo
