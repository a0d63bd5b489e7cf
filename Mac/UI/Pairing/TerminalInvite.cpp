/*
 * Keeps a pairing invite on the terminal by following the model's two signals. Failed phases lead
 * to a delayed refresh, a finished pairing to an immediate one, and qrChanged prints an invite
 * once the model is ready. The model's appear() and disappear() are paired over the object's
 * lifetime, and printed_ holds the last link shown so that repeated signals do not print it twice.
 */
#include "Mac/UI/Pairing/TerminalInvite.h"

#include <unistd.h>

#include <QTimer>

#include "Mac/Pairing/PairingModel.h"

namespace tavlo {
namespace {

// Black on bright white, and back to the terminal's own colours.
constexpr const char* kBlackOnWhite = "\x1b[30;107m";
constexpr const char* kPlain = "\x1b[0m";

// write() may take only part of the text, so each turn goes on after the bytes already written; an
// error or zero ends the output.
void printToStandardOutput(const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + written, text.size() - written);
    if (n <= 0) return;
    written += std::size_t(n);
  }
}

}  // namespace

TerminalInvite::TerminalInvite(PairingModel& model, Options options, QObject* parent)
    : QObject(parent), model_(model), options_(std::move(options)) {
  if (!options_.print) options_.print = printToStandardOutput;
  connect(&model_, &PairingModel::phaseChanged, this, &TerminalInvite::phaseChanged);
  connect(&model_, &PairingModel::qrChanged, this, &TerminalInvite::qrChanged);
  // The signals are connected first, so changes made from here on are seen. The direct call below
  // covers an invite the model already holds.
  model_.appear();
  qrChanged();
}

TerminalInvite::~TerminalInvite() {
  model_.disappear();
}

std::string TerminalInvite::draw(const QrCode& qr) {
  const int quiet = QrCode::kQuietZone;
  const int side = qr.size() + 2 * quiet;
  // Anything outside the symbol counts as light, which yields the quiet zone and the missing row
  // under an odd last one: with a side of 29 the 15th line pairs row 28 with a blank row 29.
  auto dark = [&](int x, int y) {
    x -= quiet;
    y -= quiet;
    return x >= 0 && y >= 0 && x < qr.size() && y < qr.size() && qr.dark(x, y);
  };
  std::string text;
  for (int y = 0; y < side; y += 2) {
    text += kBlackOnWhite;
    for (int x = 0; x < side; ++x) {
      bool top = dark(x, y);
      bool bottom = dark(x, y + 1);
      text += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
    }
    text += kPlain;
    text += '\n';
  }
  return text;
}

void TerminalInvite::phaseChanged() {
  const auto& phase = model_.phase();
  if (phase.kind == PairingModel::Phase::kFailed) {
    QTimer::singleShot(options_.retry, this, [this] {
      // The phase may have moved on during the wait, so it is checked again. With this as context,
      // the timer does nothing once the object is gone.
      if (model_.phase().kind == PairingModel::Phase::kFailed) model_.refresh();
    });
  } else if (phase.kind == PairingModel::Phase::kPaired) {
    options_.print(phase.text + " is paired with this Mac. A new code for another device:\n");
    model_.refresh();
  }
  qrChanged();
}

void TerminalInvite::qrChanged() {
  const auto& qr = model_.qr();
  if (model_.phase().kind != PairingModel::Phase::kReady || !qr || model_.link().empty() ||
      model_.link() == printed_)
    return;
  printed_ = model_.link();
  auto left = model_.expires() - PairingModel::Clock::now();
  options_.print(
      "\nTo pair an iPhone or iPad, scan this code with the phone's camera, or open the "
      "link below on the phone. It is good for " +
      PairingModel::countdown(left) + " and renewed before it runs out.\n\n" + draw(*qr) + "\n" +
      printed_ + "\n\n");
}

}  // namespace tavlo
