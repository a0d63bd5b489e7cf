#pragma once

#include <functional>
#include <set>
#include <string>

#include <QWidget>

#include "Mac/Model/Permission.h"

namespace tavlo {

class AppModel;
class Onboarding;

// The General pane: the app's state in its header, the permissions, the Mac's switches and the
// daemon's state, and the way back into the setup assistant. Drawn once from the model; the window
// builds it anew when what it shows changes. GUI thread.
//
// Object names: "statusIcon", "remoteAccess", "openAtLogin", "loginError", "serverText",
// "restart", "openAssistant".
class GeneralPane : public QWidget {
 public:
  struct Actions {
    // Opens a window of the app by its id ("onboarding").
    std::function<void(const std::string& id)> openWindow;
    // Opens the system's list of programs that start at login.
    std::function<void()> openLoginItems;
  };

  // `asked` holds the permissions asked for while the pane was shown; it outlives the pane's
  // drawings so that a row asked once keeps its answer when the pane is built anew.
  GeneralPane(AppModel& model, Onboarding& assistant, std::set<Permission>& asked, Actions actions,
              QWidget* parent = nullptr);

 private:
  QWidget* header();
  QWidget* permissions(std::set<Permission>& asked);
  QWidget* thisMac();
  QWidget* serverLine();
  QWidget* setup();

  AppModel& model_;
  Onboarding& assistant_;
  Actions actions_;
};

}  // namespace tavlo
