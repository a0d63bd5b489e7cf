#pragma once

#include <memory>

class QWidget;

namespace tavlo {

class PairingModel;

// The "Pair iPhone or iPad" window: a pairing panel (object name "panel") whose "Done" closes
// it; Return presses "Done". Its size follows the panel; closing it stops the panel watching
// the invite. GUI thread only.
class PairWindow {
 public:
  // A new pair window over `model`, not shown yet.
  static std::unique_ptr<QWidget> create(PairingModel& model);
};

}  // namespace tavlo
