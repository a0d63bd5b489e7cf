#pragma once

#include <optional>
#include <string_view>

#include <QObject>

namespace tavlo {

// The setup assistant's flow: its steps in order and the one shown now, kept across launches in
// the preferences ("onboardingStep"). Lives on the GUI thread.
class Onboarding : public QObject {
  Q_OBJECT

 public:
  enum class Step { welcome, permissions, integrations, pair, done };

  static Onboarding& shared();
  // The step of a name ("welcome", "permissions", "integrations", "pair", "done").
  static std::optional<Step> stepNamed(std::string_view name);
  static std::string_view nameOf(Step step);
  // Whether the assistant opens at launch: not once it was finished ("onboarded"); yes while a
  // step is saved; otherwise only while screen recording or accessibility is missing (with both
  // granted it counts as finished from now on).
  static bool shouldPresent(bool screenRecording, bool accessibility);

  Step step() const { return step_; }
  void setStep(Step step);
  // One step forward; nothing at the last.
  void next();

 signals:
  void stepChanged();

 private:
  Onboarding();
  Step step_ = Step::welcome;
};

}  // namespace tavlo
