#pragma once

#include <functional>

#include "Mac/UI/Settings/MonitorDraftPane.h"

namespace tavlo {

class HomeAssistant;

// The Game Mode pane: the switch, and while it is on the console's name, monitor and input, what
// happens to the windows while the user plays, and the Home Assistant switch that follows it.
// GUI thread.
//
// Object names: "gameMode", "gameModeFooter", "consoleName", "gameMonitor", "consoleInput",
// "takeover", "fenceMouse", "haFollows".
class GameModePane : public MonitorDraftPane {
 public:
  // `homeAssistant`, when given, tells which of its switches follows the game mode.
  GameModePane(MonitorSettingsDraft& draft, HomeAssistant* homeAssistant,
               QWidget* parent = nullptr);

 private:
  void render() override;
  QWidget* consoleGroup(const MonitorSettings& settings, const MonitorConfig& game);
  QWidget* whilePlaying(const MonitorSettings& settings, const MonitorConfig& game);
  // A change of the game mode's fields; dropped while there is no game mode.
  void edit(const std::function<void(GameModeConfig&)>& change);

  // The drawing may outlive the client (a pane waiting to be deleted), and then leaves it out.
  HomeAssistant* homeAssistant_;
};

}  // namespace tavlo
