#pragma once

#include <string>

class QVBoxLayout;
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

// The frame of a settings pane: its header and, under it, the body that holds what the pane shows
// and may be drawn again on changes; the space left below the body stays empty.
struct PaneFrame {
  QWidget* pane;
  QWidget* body;
  QVBoxLayout* bodyColumn;

  // `icon` becomes the header's, as in PaneHeader::make.
  static PaneFrame make(const std::string& title, const std::string& subtitle, QWidget* icon);
  // The same frame laid out in `pane`, which has no layout yet: a pane's class builds itself so.
  static PaneFrame in(QWidget* pane, const std::string& title, const std::string& subtitle,
                      QWidget* icon);
  // The header's icon is an IconTile of `symbol` on the system colour `tint`.
  static PaneFrame in(QWidget* pane, const std::string& title, const std::string& subtitle,
                      const char* symbol, const char* tint);
};

}  // namespace tavlo
