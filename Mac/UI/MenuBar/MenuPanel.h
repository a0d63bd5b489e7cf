#pragma once

#include <functional>
#include <string>

#include <QWidget>

#include "Mac/Model/Permission.h"
#include "Mac/UI/MenuBar/MenuState.h"

class QVBoxLayout;

namespace tavlo {

class AppModel;

// What the panel's buttons do beyond the model's own operations.
struct MenuActions {
  // Opens one of the app's windows by id ("pair", "setup") and brings the app to the front.
  std::function<void(const std::string&)> openWindow;
  std::function<void()> quit;
  // The update card's buttons; the card shows only while an update is known.
  std::function<void()> installUpdate;
  std::function<void()> viewUpdate;
  // The virtual-display card's button.
  std::function<void()> removeVirtualDisplay;
  // Adds what the models of other features hold (updates, the virtual display) to the inputs.
  std::function<void(MenuState::Inputs&)> addInputs;
};

// The panel that opens from the menu-bar item: one 340-point column that says whether a phone
// can reach the Mac and what it is doing, what needs the user's attention, an update, the paired
// devices, a virtual display, and the commands (pair, settings, quit). It keeps no state: each
// change of the model draws it again from `MenuState`. GUI thread.
class MenuPanel : public QWidget {
 public:
  static constexpr int kWidth = 340;

  MenuPanel(AppModel& model, MenuActions actions, QWidget* parent = nullptr);

  // What the panel shows now.
  const MenuState& state() const { return state_; }
  // Draws the panel again from the model, now.
  void render();
  // Draws it again once control returns to the event loop; many changes make one drawing.
  void scheduleRender();

  MenuState::Inputs inputs() const;

 private:
  QWidget* header();
  QWidget* attentionCard();
  QWidget* updateCard();
  QWidget* devices();
  QWidget* virtualDisplayCard();
  QWidget* commands();
  void run(MenuState::Command command);

  AppModel& model_;
  MenuActions actions_;
  MenuState state_;
  QVBoxLayout* layout_;
  QWidget* content_ = nullptr;
  bool renderPending_ = false;
};

}  // namespace tavlo
