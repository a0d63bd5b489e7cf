/*
 * Builds blocks of labels, cards and hairlines as plain Qt widgets, without keeping any state. The
 * builders return a new widget under the given parent, which then owns it, and group() also takes
 * over the row widgets passed to it. clear() is the counterpart for emptying a layout before it is
 * filled again.
 */
#include "Mac/UI/Common/Sections.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Mac/UI/Common/Controls.h"

namespace tavlo {

QLabel* Sections::text(const std::string& text, double pointSize, bool bold, QWidget* parent) {
  auto* label = TextStyle::plainLabel(text, true, parent);
  QFont font = label->font();
  font.setPointSizeF(pointSize);
  font.setBold(bold);
  label->setFont(font);
  return label;
}

QWidget* Sections::header(const std::string& title, const std::string& subtitle, QWidget* parent,
                          double pointSize, bool bold) {
  auto* block = new QWidget(parent);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  column->addWidget(text(title, pointSize, bold, block));
  auto* below = TextStyle::plainLabel(subtitle, true, block);
  TextStyle::secondary(below);
  column->addWidget(below);
  // Gives the block one name for assistive tools: title "Sound" and subtitle "Off" read as "Sound.
  // Off".
  block->setAccessibleName(QString::fromStdString(title + ". " + subtitle));
  return block;
}

QWidget* Sections::divider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setFrameShape(QFrame::HLine);
  // A plain frame draws its line in the WindowText colour, which is why the palette is changed
  // below. Black at alpha 28 of 255 is about 11 percent opaque.
  line->setFrameShadow(QFrame::Plain);
  line->setFixedHeight(1);
  QPalette palette = line->palette();
  palette.setColor(QPalette::WindowText, QColor(0, 0, 0, 28));
  line->setPalette(palette);
  return line;
}

QWidget* Sections::group(const std::string& title, const std::vector<QWidget*>& rows,
                         QWidget* parent, int dividerIndent) {
  auto* block = new QWidget(parent);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(6);
  if (!title.empty()) {
    auto* heading = TextStyle::plainLabel(title, false, block);
    TextStyle::subheadline(heading);
    TextStyle::secondary(heading);
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setContentsMargins(4, 0, 4, 0);
    column->addWidget(heading);
  }
  auto* card = new Card(12, 45, block);
  auto* stack = new QVBoxLayout(card);
  stack->setContentsMargins(0, 0, 0, 0);
  stack->setSpacing(0);
  // Dividers go only between neighbours: three rows give holder, line, holder, line, holder, and
  // an empty list leaves an empty card.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto* holder = new QWidget(card);
    auto* inset = new QVBoxLayout(holder);
    inset->setContentsMargins(12, 12, 12, 12);
    // Each row moves into its own holder, whose layout gives the inset. From here the holder owns
    // the row, so the caller must not delete it as well.
    rows[i]->setParent(holder);
    inset->addWidget(rows[i]);
    stack->addWidget(holder);
    if (i + 1 < rows.size()) {
      auto* line = new QWidget(card);
      // A wrapper carries the indent as its left margin, so the line itself can stay a simple
      // divider.
      auto* indent = new QHBoxLayout(line);
      indent->setContentsMargins(dividerIndent, 0, 0, 0);
      indent->addWidget(divider(line));
      stack->addWidget(line);
    }
  }
  column->addWidget(card);
  return block;
}

void Sections::clear(QLayout* layout) {
  // takeAt(0) moves the remaining items up and returns null once the layout is empty, which ends
  // the loop.
  while (auto* item = layout->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      // Without a parent the widget no longer turns up in a findChildren() of the window.
      // deleteLater() waits for the event loop, so a widget may be cleared from within its own
      // signal handler.
      widget->setParent(nullptr);
      widget->deleteLater();
    }
    // takeAt() hands the item over to the caller, and deleting it doesn't delete the widget it
    // held.
    delete item;
  }
}

QLabel* Sections::linkNote(const std::string& html, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(html), parent);
  // The text is read as markup, so a literal "<" or "&" in it has to be escaped by the caller.
  label->setTextFormat(Qt::RichText);
  label->setWordWrap(true);
  label->setOpenExternalLinks(true);
  TextStyle::subheadline(label);
  TextStyle::secondary(label);
  return label;
}

}  // namespace tavlo
