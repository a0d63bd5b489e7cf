#pragma once

#include <QWidget>

class QLabel;

namespace tavlo {

class Onboarding;

// The setup assistant's window ("Set Up Tavlo") in its least form: the step it stands at and a
// button to go on. GUI thread.
class OnboardingWindow : public QWidget {
 public:
  explicit OnboardingWindow(Onboarding& flow, QWidget* parent = nullptr);

 private:
  void render();

  Onboarding& flow_;
  QLabel* step_;
};

}  // namespace tavlo
