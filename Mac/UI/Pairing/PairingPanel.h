#pragma once

#include <functional>

class QWidget;

namespace tavlo {

class PairingModel;

// Pairing a phone: a title, the QR code of the current invite in a white box with a live
// countdown, a hint on reaching the Mac away from home, and a fold-out "Can't scan?" help on code
// pairing; after a QR pairing, a green confirmation with the phone's name. Everything it shows
// comes from the model, which it watches while it is on screen.
//
// Its parts carry object names for tests: "title", "subtitle", "countdown", "qr", "hint",
// "cantScan", "help", "failure", "tryAgain", "pairedTitle", "pairAnother", "done".
class PairingPanel {
 public:
  // A new panel over `model`, owned by `parent`. With `onDone`, the confirmation has a "Done"
  // button, the default one, that runs it. GUI thread only.
  static QWidget* create(PairingModel& model, std::function<void()> onDone, QWidget* parent);
};

}  // namespace tavlo
