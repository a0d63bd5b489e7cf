#pragma once

#include <functional>
#include <string>

namespace tavlo {

class LocalAPI;
class PairingCard;
class PairingModel;

// The daemon's calls while it runs a pairing: POST /internal/pair-code puts the code on every
// screen; POST /internal/pair-done says how a pairing ended, for the card (a code pairing) or the
// pairing panels (a QR pairing). For a code pairing both name the daemon's session ("session"),
// which the card's allow or decline is about.
class PairingRoutes {
 public:
  struct Targets {
    PairingCard& card;
    PairingModel& model;
    // Reads the paired devices again after a pairing, so the menu lists the new one at once. Runs
    // on the GUI thread.
    std::function<void()> refreshDevices;
  };

  static void registerRoutes(LocalAPI& api, Targets targets);

  // Whether `code` is six characters (code points, not bytes), each a number in any script.
  static bool isPairingCode(const std::string& code);
};

}  // namespace tavlo
