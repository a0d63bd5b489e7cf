#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Mac/UI/Settings/MonitorDraftPane.h"

namespace tavlo {

// The Monitors pane: how many monitors answered and looking again, then a section per monitor
// with whether the iPhone controls it, its names, its inputs, what it offers and how its power is
// switched. GUI thread.
//
// Object names: "monitorsFound", "lookAgain"; per monitor "monitor-<id>", "enabled-<id>",
// "name-<id>", "role-<id>", "macInput-<id>", "label-<id>-<code>" per input, "brightness-<id>",
// "volume-<id>", "power-<id>", "powerWarning-<id>".
class MonitorsPane : public MonitorDraftPane {
 public:
  // `betterDisplay`: whether BetterDisplay is installed, so its power control is offered.
  MonitorsPane(MonitorSettingsDraft& draft, bool betterDisplay, QWidget* parent = nullptr);

 private:
  void render() override;
  QWidget* foundRow(const MonitorSettings& settings);
  void lookAgain();
  QWidget* monitorSection(const MonitorConfig& monitor);
  // The rows of an enabled monitor.
  void addSettings(std::vector<QWidget*>& rows, const MonitorConfig& monitor);
  void addInputs(std::vector<QWidget*>& rows, const MonitorConfig& monitor);
  void addPower(std::vector<QWidget*>& rows, const MonitorConfig& monitor);
  // Changes the monitor with `id` in the draft, either picked (the pane is drawn again) or typed.
  void edit(const std::string& id, const std::function<void(MonitorConfig&)>& change);
  void type(const std::string& id, const std::function<void(MonitorConfig&)>& change);

  bool betterDisplay_;
  // Whether a rescan is under way; the pane's own, so a pane built later starts idle.
  bool scanning_ = false;
};

}  // namespace tavlo
