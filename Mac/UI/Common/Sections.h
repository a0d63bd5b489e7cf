#pragma once

#include <string>
#include <vector>

class QLabel;
class QLayout;
class QWidget;

namespace tavlo {

// The blocks the setup assistant and the settings panes are built of: a bold title over a grey
// line, and a card of rows with hairlines between them.
class Sections {
 public:
  // A title in `pointSize` (bold when `bold`) over `subtitle` in grey, wrapping.
  static QWidget* header(const std::string& title, const std::string& subtitle, QWidget* parent,
                         double pointSize = 20, bool bold = true);
  // `rows` on a card, each inset 12, with a hairline indented `dividerIndent` between
  // neighbours; a small grey title above the card when `title` is not empty.
  static QWidget* group(const std::string& title, const std::vector<QWidget*>& rows,
                        QWidget* parent, int dividerIndent = 52);
  // A horizontal hairline.
  static QWidget* divider(QWidget* parent);
  // A label of our own text in the given point size, bold or not.
  static QLabel* text(const std::string& text, double pointSize, bool bold, QWidget* parent);
  // Takes every widget out of `layout` at once (so nothing finds them any more) and deletes them
  // once their events have run.
  static void clear(QLayout* layout);
  // A grey footnote that may hold one link ("<a href=...>"), opened in the browser.
  static QLabel* linkNote(const std::string& html, QWidget* parent);
};

}  // namespace tavlo
