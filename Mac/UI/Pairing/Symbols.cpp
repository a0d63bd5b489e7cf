/*
 * Draws each symbol from vector shapes whose measures are fractions of one square, so a symbol
 * keeps its proportions at any size. paintSymbol centres that square in the area, draws the chosen
 * case into it and restores the painter's state at the end.
 */
#include "Mac/UI/Pairing/Symbols.h"

#include <algorithm>

#include <QColor>
#include <QPainter>
#include <QPainterPath>
#include <QRectF>

namespace tavlo {

void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& area, const QColor& color) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  double side = std::min(area.width(), area.height());
  QRectF box(area.center().x() - side / 2, area.center().y() - side / 2, side, side);
  switch (symbol) {
    case Symbol::kCheckmarkCircle: {
      painter.setPen(Qt::NoPen);
      painter.setBrush(color);
      painter.drawEllipse(box);
      QPainterPath check;
      // The tick's three points are fractions of the side: in a 100 pixel box it runs from (28,
      // 52) down to (44, 67) and up to (73, 35).
      check.moveTo(box.left() + side * 0.28, box.top() + side * 0.52);
      check.lineTo(box.left() + side * 0.44, box.top() + side * 0.67);
      check.lineTo(box.left() + side * 0.73, box.top() + side * 0.35);
      painter.setPen(QPen(Qt::white, side * 0.1, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      // Without this the open path would be filled as if it were closed.
      painter.setBrush(Qt::NoBrush);
      painter.drawPath(check);
      break;
    }
    case Symbol::kGlobe: {
      // The inset leaves room for the half of the stroke that falls outside the ellipse.
      QRectF globe = box.adjusted(side * 0.08, side * 0.08, -side * 0.08, -side * 0.08);
      // Below a side of 12.5 the scaled line would be thinner than one unit, so it stays at 1.
      painter.setPen(QPen(color, std::max(1.0, side * 0.08)));
      painter.setBrush(Qt::NoBrush);
      painter.drawEllipse(globe);
      painter.drawEllipse(globe.adjusted(globe.width() * 0.28, 0, -globe.width() * 0.28, 0));
      painter.drawLine(QPointF(globe.left(), globe.center().y()),
                       QPointF(globe.right(), globe.center().y()));
      break;
    }
    case Symbol::kWarning: {
      QPainterPath triangle;
      triangle.moveTo(box.center().x(), box.top() + side * 0.06);
      triangle.lineTo(box.right() - side * 0.03, box.bottom() - side * 0.1);
      triangle.lineTo(box.left() + side * 0.03, box.bottom() - side * 0.1);
      triangle.closeSubpath();
      // The outline in the fill colour rounds the corners; its outer half, 0.03 of the side, fills
      // the inset left and right.
      painter.setPen(QPen(color, side * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      painter.setBrush(color);
      painter.drawPath(triangle);
      painter.setPen(QPen(Qt::white, side * 0.1, Qt::SolidLine, Qt::RoundCap));
      painter.drawLine(QPointF(box.center().x(), box.top() + side * 0.36),
                       QPointF(box.center().x(), box.top() + side * 0.6));
      // With a round cap a single point comes out as a dot as wide as the stroke above it.
      painter.drawPoint(QPointF(box.center().x(), box.top() + side * 0.75));
      break;
    }
  }
  painter.restore();
}

}  // namespace tavlo
