#pragma once

#include <vector>

#include <QObject>

class QRect;

class QWidget;

namespace tavlo {

class PairingCard;

// Puts the card on every screen, above all other windows and on every workspace, without taking
// the focus, while the card model says so: a dark rounded card, 520 by 300 points, with the code,
// whom it is for, an "Allow" button and how long it lasts, or the green "Paired". A click on
// "Allow" lets the phone pair; a click anywhere else on a card takes every card down and declines
// the pairing. The screens are read once per card: a screen attached while a card is up gets none
// until the next card.
//
// GUI thread only.
class PairingCardWindows : public QObject {
  Q_OBJECT

 public:
  explicit PairingCardWindows(PairingCard& card, QObject* parent = nullptr);
  ~PairingCardWindows() override;

  // The cards on screen now, one per screen.
  const std::vector<QWidget*>& windows() const { return windows_; }
  // Where a card's "Allow" button is, in the card's own coordinates.
  static QRect allowButton();

 private:
  void showCards();
  void hideCards();

  PairingCard& card_;
  std::vector<QWidget*> windows_;
};

}  // namespace tavlo
