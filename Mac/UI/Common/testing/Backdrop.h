#pragma once

#include <QPalette>
#include <QWidget>

namespace tavlo::testing {

// Gives a widget that a test shows on its own the white window background it would have in a
// window, so its screenshot reads as it would on screen. Children keep their own backgrounds.
inline void paintWhite(QWidget& widget) {
  QPalette palette = widget.palette();
  palette.setColor(QPalette::Window, Qt::white);
  widget.setPalette(palette);
  widget.setAutoFillBackground(true);
}

}  // namespace tavlo::testing
