#pragma once

#include <optional>
#include <set>

#include <QWidget>

#include "Mac/Model/Permission.h"
#include "Mac/UI/Common/PermissionRowState.h"

class QLabel;
class QPushButton;

namespace tavlo {

class Card;
class IconLabel;
class PermissionsModel;

// One permission of a list: its tile, title and description, and "Allowed" or a button that asks
// for it; once asked for and still missing, the button says "Open Settings…" and a hint says
// what to turn on. A permission this computer can't give reads "Not available", with the reason
// in place of the hint. Follows the model's flag for its permission. GUI thread.
class PermissionRow : public QWidget {
 public:
  // `asked` belongs to the list that shows the row and outlives it; the row reads it and adds
  // its permission when the user presses its button.
  PermissionRow(PermissionsModel& model, Permission permission, std::set<Permission>& asked,
                std::optional<SystemVersion> system, QWidget* parent = nullptr);

  QPushButton* button() const { return button_; }
  const PermissionRowState& state() const { return state_; }

 private:
  void render();

  PermissionsModel& model_;
  Permission permission_;
  std::set<Permission>& asked_;
  std::optional<SystemVersion> system_;
  PermissionRowState state_;

  IconLabel* allowed_;
  QLabel* notAvailable_;
  QPushButton* button_;
  Card* hintBox_;
  QLabel* hint_;
  QWidget* relaunchLine_;
};

}  // namespace tavlo
