#include "Mac/UI/Onboarding/Onboarding.h"

#include <array>

#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr std::array<std::string_view, 5> kNames = {"welcome", "permissions", "integrations",
                                                    "pair", "done"};

}  // namespace

Onboarding& Onboarding::shared() {
  static auto* onboarding = new Onboarding;
  return *onboarding;
}

Onboarding::Onboarding() {
  if (auto saved = platform::Defaults::standard().object("onboardingStep")) {
    if (auto number = saved->integerValue(); number && *number < kNames.size()) {
      step_ = Step(*number);
    }
  }
}

std::optional<Onboarding::Step> Onboarding::stepNamed(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return Step(i);
  }
  return std::nullopt;
}

std::string_view Onboarding::nameOf(Step step) {
  return kNames[std::size_t(step)];
}

bool Onboarding::shouldPresent(bool screenRecording, bool accessibility) {
  auto& defaults = platform::Defaults::standard();
  if (defaults.boolValue("onboarded")) return false;
  if (defaults.object("onboardingStep")) return true;
  if (screenRecording && accessibility) {
    (void)defaults.setBool("onboarded", true);
    return false;
  }
  return true;
}

void Onboarding::setStep(Step step) {
  (void)platform::Defaults::standard().set("onboardingStep",
                                           platform::Plist::integer(uint64_t(step)));
  if (step_ == step) return;
  step_ = step;
  emit stepChanged();
}

void Onboarding::next() {
  if (step_ == Step::done) return;
  setStep(Step(int(step_) + 1));
}

}  // namespace tavlo
