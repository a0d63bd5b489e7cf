#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <QObject>

#include "Mac/Pairing/QrCode.h"

namespace tavlo {

class PairingModel;

// The pairing invite in the terminal, for a Mac run where nobody sees its screen (scripts/run on
// a machine without a display): the QR code drawn in text, then the link, each time the model has
// a new invite. It keeps the model's invite fresh as a pair window on screen does, and asks again
// while the daemon does not answer yet, so the first code appears once the daemon listens.
//
// Lives on the GUI thread, as the model does.
class TerminalInvite : public QObject {
  Q_OBJECT

 public:
  struct Options {
    // How long after a failed fetch (the daemon not listening yet) the next one is made.
    std::chrono::milliseconds retry{1000};
    // Where the text goes; default: standard output.
    std::function<void(const std::string&)> print;
  };

  TerminalInvite(PairingModel& model, Options options, QObject* parent = nullptr);
  ~TerminalInvite() override;

  // `qr` with its quiet zone in lines of Unicode half blocks, two rows of modules a line, drawn
  // black on white with terminal colour codes whatever the terminal's own colours: a camera needs
  // dark modules on a light ground.
  static std::string draw(const QrCode& qr);

 private:
  void phaseChanged();
  void qrChanged();

  PairingModel& model_;
  Options options_;
  std::string printed_;
};

}  // namespace tavlo
