#pragma once

#include <functional>
#include <string>

class QLabel;
class QWidget;

namespace tavlo {

class ToggleSwitch;

// The rows the settings panes' forms are made of.
class FormRows {
 public:
  // A title with an optional grey line under it, and its control at the trailing edge.
  static QWidget* row(const std::string& title, const std::string& detail, QWidget* control,
                      QWidget* parent);
  // A switch that shows `on` and hands each change by the user to `changed`; the model's answer
  // sets it again when the pane is drawn anew.
  static ToggleSwitch* toggle(const char* name, bool on, std::function<void(bool)> changed);
  // The grey text under a section.
  static QLabel* footer(const std::string& text, QWidget* parent);
};

}  // namespace tavlo
