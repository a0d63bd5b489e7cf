#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QWidget>

#include "Mac/Model/Permission.h"
#include "Mac/UI/Settings/ClaudeHooks.h"
#include "Mac/UI/Settings/DeviceRowState.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/SettingsPanes.h"

class QLabel;
class QListWidget;
class QVBoxLayout;

namespace tavlo {

class AppModel;
class HomeAssistant;
class MonitorSettingsDraft;
class Onboarding;
class Updates;

// The settings window: a sidebar of the eight panes, the General row marked while something needs
// the user, and the chosen pane beside it, titled by it. The pane is the one stored in the
// preferences ("settingsPane"); whoever wants a pane stores it and opens the window, which reads
// it each time it is opened or comes to the front. A pane is built anew each time it is shown.
// Each pane is a class of its own (GeneralPane, DevicesPane, ...), whose header names the objects
// it gives its widgets. GUI thread.
//
// Object names: "sidebar", "attention" (the General row's badge), and "pane-<raw value>" on the
// pane shown.
class SettingsWindow : public QWidget {
 public:
  struct Actions {
    // Opens a window of the app by its id ("onboarding", "pair").
    std::function<void(const std::string& id)> openWindow;
    // Opens the system's list of programs that start at login.
    std::function<void()> openLoginItems;
    // How the device rows ask before an action; default: their modal alert.
    Confirm confirm;
    // Lets the user pick folders; none when cancelled. Default: the folder dialog.
    std::function<std::optional<std::vector<std::string>>()> chooseFolders;
    // The About pane's update controls; required (the app hands in `Updates::shared()`).
    Updates* updates = nullptr;
    // The Home Assistant client the pane sets up. Default: `HomeAssistant::shared()`.
    HomeAssistant* homeAssistant = nullptr;
    // Opens a web page (only http and https ones are handed over).
    std::function<void(const std::string& url)> openUrl;
    // How the Claude Code pane runs the daemon and where it looks. Default: the bundle's daemon,
    // and $HOME.
    ClaudeHooks::Options claude;
    // What is installed, for the Terminal pane. Default: as found on this Mac.
    std::function<TerminalPaneModel::Installed()> installedTerminals;
    // The monitor settings the Monitors and Game Mode panes edit. Default: the shared draft, made
    // when one of them is first shown.
    MonitorSettingsDraft* monitorDraft = nullptr;
    // Whether BetterDisplay is installed, asked each time the Monitors pane is built. Default:
    // as found on this Mac.
    std::function<bool()> betterDisplayInstalled;
  };

  SettingsWindow(AppModel& model, Onboarding& assistant, Actions actions,
                 QWidget* parent = nullptr);

  // Shows the stored pane; a value that names no pane shows General and stays stored.
  void showStoredPane();
  // The raw value of the pane shown.
  std::string currentPane() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  // Draws the badge and the pane again when what they show changes.
  void followModel();
  void fillSidebar();
  void updateAttention();
  void choose(SettingsPanes::Pane pane);
  void renderPane();
  QWidget* makePane(SettingsPanes::Pane pane);
  // The General pane keeps its Automation row current after the user comes back from granting
  // it elsewhere: besides reading it each time the pane is built, it reads it again, never
  // asking, each time the app comes to the front while the pane shows.
  void rereadAutomation();

  AppModel& model_;
  Onboarding& assistant_;
  Actions actions_;
  SettingsPanes::Pane pane_ = SettingsPanes::Pane::general;
  // The permissions asked for from the General pane while it is shown.
  std::set<Permission> asked_;

  QListWidget* sidebar_;
  QLabel* attention_ = nullptr;
  QVBoxLayout* detail_;
  QWidget* paneWidget_ = nullptr;
};

}  // namespace tavlo
