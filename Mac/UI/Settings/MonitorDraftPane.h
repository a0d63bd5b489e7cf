#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <QWidget>

#include "Mac/Monitors/MonitorSettings.h"

class QComboBox;
class QLineEdit;
class QVBoxLayout;

namespace tavlo {

class MonitorSettingsDraft;

// What the Monitors and Game Mode panes share: both edit the monitor settings draft, take the
// controller's settings each time they are shown, and draw themselves again whenever the draft
// changes, but for changes typed into their own fields (drawing the pane again would take the
// field from under the user's fingers). GUI thread.
class MonitorDraftPane : public QWidget {
 protected:
  // The pane's frame, with its header as PaneFrame::in makes it.
  MonitorDraftPane(MonitorSettingsDraft& draft, const char* title, const char* subtitle,
                   const char* symbol, const char* tint, QWidget* parent);

  // Draws the pane from the draft's value.
  virtual void render() = 0;
  // Starts from what the controller holds now, draws the pane and follows the draft; the pane's
  // constructor calls it last.
  void follow();
  // A change typed into one of the pane's fields: the draft takes it, the pane stays as it is.
  void typed(const std::function<void(MonitorSettings&)>& change);

  // A field showing `text` that hands what the user types to `typed`.
  static QLineEdit* textField(const std::string& name, const std::string& text,
                              const std::string& placeholder,
                              std::function<void(const std::string&)> typed);
  // A picker of `choices`, showing the one whose tag is `current` (none when no tag is), and
  // handing the tag the user picks to `picked`.
  template <class Tag>
  static QComboBox* picker(const std::string& name,
                           const std::vector<std::pair<Tag, std::string>>& choices,
                           const Tag& current, std::function<void(const Tag&)> picked) {
    std::vector<std::string> labels;
    int shown = -1;
    for (const auto& [tag, text] : choices) {
      if (tag == current) shown = int(labels.size());
      labels.push_back(text);
    }
    return pickerOf(name, labels, shown,
                    [tags = choices, picked = std::move(picked)](std::size_t index) {
                      picked(tags[index].first);
                    });
  }

  MonitorSettingsDraft& draft_;
  // What the pane draws, under its header.
  QWidget* body_;
  QVBoxLayout* bodyColumn_;

 private:
  static QComboBox* pickerOf(const std::string& name, const std::vector<std::string>& labels,
                             int shown, std::function<void(std::size_t)> picked);

  bool typing_ = false;
};

}  // namespace tavlo
