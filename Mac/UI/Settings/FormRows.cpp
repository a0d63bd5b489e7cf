/*
 * Builds the plain widgets that settings forms are put together from. The parent passed in, or the
 * row itself for a control, owns what is returned, and no state is kept between calls.
 */
#include "Mac/UI/Settings/FormRows.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "Mac/UI/Common/Controls.h"

namespace tavlo {

QWidget* FormRows::row(const std::string& title, const std::string& detail, QWidget* control,
                       QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(TextStyle::plainLabel(title, false, row));
  if (!detail.empty()) {
    auto* below = TextStyle::plainLabel(detail, true, row);
    TextStyle::subheadline(below);
    TextStyle::secondary(below);
    texts->addWidget(below);
  }
  // The texts take all the spare width, which pushes the control to the trailing edge.
  line->addLayout(texts, 1);
  // A row may have no control; one that is given now belongs to the row and is deleted with it.
  if (control) {
    control->setParent(row);
    line->addWidget(control, 0, Qt::AlignVCenter);
  }
  return row;
}

ToggleSwitch* FormRows::toggle(const char* name, bool on, std::function<void(bool)> changed) {
  auto* toggle = new ToggleSwitch;
  toggle->setObjectName(name);
  toggle->setChecked(on);
  // Listens to clicked and not to toggled, so setting the switch from code does not call
  // `changed`; otherwise showing the model's value would send it back as a change.
  QObject::connect(toggle, &QAbstractButton::clicked, toggle, std::move(changed));
  return toggle;
}

QLabel* FormRows::footer(const std::string& text, QWidget* parent) {
  auto* label = TextStyle::plainLabel(text, true, parent);
  TextStyle::subheadline(label);
  TextStyle::secondary(label);
  label->setContentsMargins(4, 0, 4, 0);
  return label;
}

}  // namespace tavlo
