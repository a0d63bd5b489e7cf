#include "Mac/Pairing/PairingCard.h"

#include <algorithm>
#include <cmath>

#include <QString>

namespace tavlo {
namespace {

// The daemon's codes live 120 s. `seconds` drives a timer, so a lifetime beyond an hour (or below
// zero) is taken as an hour (or zero) rather than trusted.
constexpr double kLongestCodeSeconds = 3600;

}  // namespace

PairingCard& PairingCard::shared() {
  static auto* card = new PairingCard(Options{});
  return *card;
}

PairingCard::PairingCard(Options options) : options_(std::move(options)) {
  if (!options_.schedule) options_.schedule = timerSchedule(this);
}

void PairingCard::show(const std::string& code, const std::string& who, double seconds) {
  hide();
  double lifetime = std::isnan(seconds) ? 0 : std::clamp(seconds, 0.0, kLongestCodeSeconds);
  code_ = code;
  who_ = who;
  minutes_ = std::max<int64_t>(int64_t(lifetime / 60), 1);
  paired_ = false;
  visible_ = true;
  emit shown();
  schedule(std::chrono::milliseconds(std::llround(lifetime * 1000)));
}

void PairingCard::done(bool paired) {
  if (!paired || !visible_) {
    hide();
    return;
  }
  if (!paired_) {
    paired_ = true;
    emit pairedChanged();
  }
  schedule(options_.pairedFor);
}

void PairingCard::hide() {
  ++hideGeneration_;
  if (!visible_) return;
  visible_ = false;
  emit hidden();
}

std::string PairingCard::bigLine() const {
  // Six digits, but they may be any script's: split after the third character, not byte.
  auto characters = QString::fromStdString(code_).toUcs4();
  if (characters.size() != 6) return code_;
  auto* first = reinterpret_cast<const char32_t*>(characters.data());
  return QString::fromUcs4(first, 3).toStdString() + " " +
         QString::fromUcs4(first + 3, 3).toStdString();
}

std::string PairingCard::subtitle() const {
  return paired_ ? "It can now reach your Mac." : "Enter this code on " + who_;
}

std::string PairingCard::bottomLine() const {
  if (paired_) return "";
  std::string lifetime = minutes_ == 1 ? "1 minute" : std::to_string(minutes_) + " minutes";
  return "Expires in " + lifetime + "  \u00b7  Click to dismiss";
}

void PairingCard::schedule(std::chrono::milliseconds delay) {
  uint64_t generation = ++hideGeneration_;
  options_.schedule(delay, [this, generation] {
    if (generation == hideGeneration_) hide();
  });
}

}  // namespace tavlo
