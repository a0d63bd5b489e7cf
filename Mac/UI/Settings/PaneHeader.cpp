/*
 * Builds the common top of a settings pane and the empty frame below it. The `PaneFrame` functions
 * all end in one `in`, which stacks the header over a body and returns both with the body's
 * column, for the caller to fill. `PaneHeader::make` can also end with a section label, which the
 * frames leave out.
 */
#include "Mac/UI/Settings/PaneHeader.h"

#include <QLabel>
#include <QVBoxLayout>

#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"

namespace tavlo {

QWidget* PaneHeader::make(const std::string& title, const std::string& subtitle,
                          const std::string& section, QWidget* icon, QWidget* parent) {
  auto* header = new QWidget(parent);
  auto* outer = new QVBoxLayout(header);
  // Without a section label the header keeps 10 below itself; with one, the label is its last line
  // and needs no gap.
  outer->setContentsMargins(0, 2, 0, section.empty() ? 10 : 0);
  outer->setSpacing(20);

  auto* block = new QWidget(header);
  auto* column = new QVBoxLayout(block);
  column->setContentsMargins(48, 0, 48, 0);
  column->setSpacing(5);
  // From here on the icon belongs to the header and is deleted with it, so the caller must not
  // delete it.
  icon->setParent(block);
  column->addWidget(icon, 0, Qt::AlignHCenter);
  column->addSpacing(6);
  auto* name = Sections::text(title, 17, true, block);
  name->setAlignment(Qt::AlignCenter);
  column->addWidget(name);
  if (!subtitle.empty()) {
    auto* line = TextStyle::plainLabel(subtitle, true, block);
    line->setAlignment(Qt::AlignCenter);
    TextStyle::secondary(line);
    column->addWidget(line);
  }
  block->setAccessibleName(QString::fromStdString(title + ". " + subtitle));
  outer->addWidget(block);

  if (!section.empty()) {
    auto* label = TextStyle::plainLabel(section, false, header);
    TextStyle::subheadline(label);
    TextStyle::secondary(label);
    QFont font = label->font();
    font.setWeight(QFont::DemiBold);
    label->setFont(font);
    label->setContentsMargins(4, 0, 4, 0);
    outer->addWidget(label);
  }
  return header;
}

PaneFrame PaneFrame::make(const std::string& title, const std::string& subtitle, QWidget* icon) {
  // Has no parent yet, so it is the caller's to place or delete.
  return in(new QWidget, title, subtitle, icon);
}

PaneFrame PaneFrame::in(QWidget* pane, const std::string& title, const std::string& subtitle,
                        QWidget* icon) {
  // The pane must come without a layout, because Qt refuses to install a second one.
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(PaneHeader::make(title, subtitle, "", icon, pane));
  auto* body = new QWidget(pane);
  auto* bodyColumn = new QVBoxLayout(body);
  bodyColumn->setContentsMargins(0, 0, 0, 0);
  bodyColumn->setSpacing(18);
  column->addWidget(body);
  // Takes up the spare height, so a short body stays right under the header.
  column->addStretch(1);
  return {pane, body, bodyColumn};
}

PaneFrame PaneFrame::in(QWidget* pane, const std::string& title, const std::string& subtitle,
                        const char* symbol, const char* tint) {
  return in(pane, title, subtitle, new IconTile(symbol, Colors::system(tint), 54));
}

}  // namespace tavlo
