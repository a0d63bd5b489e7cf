#pragma once

#include <string>

class QWidget;

namespace tavlo {

// The centred block at the top of a settings pane: its icon, a bold title and a grey sentence on
// what the pane is for, and under it, when given, the label of the first section.
class PaneHeader {
 public:
  // `icon` (usually an IconTile of 54 points) becomes the block's.
  static QWidget* make(const std::string& title, const std::string& subtitle,
                       const std::string& section, QWidget* icon, QWidget* parent);
};

}  // namespace tavlo
