/*
 * Draws named symbols as vector shapes, so that they stay sharp at different sizes. draw() picks
 * the shapes by name and works in a 24 x 24 box. The two public methods only map that box to a
 * target and then call it: paint() onto an area of a painter the caller already has, image() onto
 * a new transparent pixmap.
 */
#include "Mac/UI/Common/Symbols.h"

#include <algorithm>
#include <cmath>

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace tavlo {
namespace {

// Each drawing works in a 24 x 24 box.
constexpr qreal kBox = 24;

// Draws with the pen and brush already set. The short line sits 2.5 above the bottom edge: for the
// body (7, 2, 10, 20) it runs from x 10 to 14 at y 19.5.
void phone(QPainter& p, QRectF body) {
  p.drawRoundedRect(body, 3, 3);
  p.drawLine(QPointF(body.center().x() - 2, body.bottom() - 2.5),
             QPointF(body.center().x() + 2, body.bottom() - 2.5));
}

// Filled, the mark is white on a disc of `colour`; otherwise ring and mark keep the pen set by
// draw(). It leaves the brush, pen and font changed.
void circleWith(QPainter& p, const QColor& colour, bool filled, const QString& mark) {
  if (filled) {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(Qt::white);
  } else {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  }
  QFont font = p.font();
  // A pixel size counts in the units of the 24 box and so scales with the drawing, while a point
  // size would depend on the device's resolution.
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(2, 2, 20, 20), Qt::AlignCenter, mark);
}

// Sets its own pen and brush first, so the caller's don't show through. Names have to match
// exactly. Later shapes cover earlier ones, so the order of the calls within a branch matters.
void draw(QPainter& p, std::string_view name, const QColor& colour) {
  QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == "iphone" || name == "iphone.gen3") {
    phone(p, QRectF(7, 2, 10, 20));
  } else if (name == "iphone.duo") {
    // The two bodies meet at x 12, the right one 2 higher than the left.
    phone(p, QRectF(3, 4, 9, 17));
    phone(p, QRectF(12, 2, 9, 17));
  } else if (name == "ipad") {
    phone(p, QRectF(4, 2, 16, 20));
  } else if (name == "ellipsis.circle") {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    p.setBrush(colour);
    for (qreal x : {7.5, 12.0, 16.5}) p.drawEllipse(QPointF(x, 12), 1.0, 1.0);
  } else if (name == "checkmark.circle.fill") {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    // The pen turns white only after the disc is drawn, since the disc's own outline has to be in
    // `colour`.
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.8, 15.8), QPointF(16.5, 8.5)}));
  } else if (name == "exclamationmark.triangle.fill") {
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({QPointF(12, 2.5), QPointF(22.5, 21), QPointF(1.5, 21)}));
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
    // With a round cap a single point comes out as a dot as wide as the pen, 2.2.
    p.drawPoint(QPointF(12, 18));
  } else if (name == "info.circle.fill") {
    circleWith(p, colour, true, "i");
  } else if (name == "arrow.down.circle.fill") {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawLine(QPointF(12, 6.5), QPointF(12, 17));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(12, 17), QPointF(16.5, 12.5)}));
  } else if (name == "xmark.circle") {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    p.drawLine(QPointF(8.5, 8.5), QPointF(15.5, 15.5));
    p.drawLine(QPointF(15.5, 8.5), QPointF(8.5, 15.5));
  } else if (name == "rectangle.inset.filled.badge.record") {
    p.drawRoundedRect(QRectF(2, 5, 17, 13), 2, 2);
    p.setBrush(colour);
    p.drawRect(QRectF(5, 8, 11, 7));
    // The badge overlaps the screen's top right corner. With half the pen width it reaches x 23.6,
    // just inside the box.
    p.drawEllipse(QPointF(19.5, 6), 3.2, 3.2);
  } else if (name == "accessibility") {
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 4.5), 2.2, 2.2);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(4, 9), QPointF(20, 9));
    p.drawLine(QPointF(12, 9), QPointF(12, 15));
    p.drawLine(QPointF(12, 15), QPointF(8, 22));
    p.drawLine(QPointF(12, 15), QPointF(16, 22));
  } else if (name == "externaldrive.fill") {
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(2, 7, 20, 11), 3, 3);
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(17.5, 12.5), 1.4, 1.4);
  } else if (name == "power") {
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock. This one
    // starts at 130 degrees and runs 280, which leaves a gap of 80 degrees centred at the top for
    // the line below.
    p.drawArc(QRectF(4, 4.5, 16, 16), (90 + 40) * 16, (360 - 80) * 16);
    p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
  } else if (name == "globe") {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    p.drawEllipse(QRectF(7.5, 2.5, 9, 19));
    p.drawLine(QPointF(2.5, 12), QPointF(21.5, 12));
  } else if (name == "display" || name == "display.2") {
    bool two = name == "display.2";
    // The rear display comes first. The front one is filled with white, so it hides the part of
    // the rear outline that it overlaps.
    if (two) p.drawRoundedRect(QRectF(7, 2.5, 15, 11), 1.5, 1.5);
    QRectF screen = two ? QRectF(2, 6.5, 15, 11) : QRectF(2, 4, 20, 13);
    p.setBrush(Qt::white);
    p.drawRoundedRect(screen, 1.5, 1.5);
    p.drawLine(QPointF(screen.center().x(), screen.bottom()),
               QPointF(screen.center().x(), screen.bottom() + 3));
    p.drawLine(QPointF(screen.center().x() - 4, screen.bottom() + 3.5),
               QPointF(screen.center().x() + 4, screen.bottom() + 3.5));
  } else if (name == "house.fill") {
    p.setBrush(colour);
    p.drawPolygon(
        QPolygonF({QPointF(12, 3), QPointF(21.5, 11.5), QPointF(19, 11.5), QPointF(19, 21),
                   QPointF(5, 21), QPointF(5, 11.5), QPointF(2.5, 11.5)}));
  } else if (name == "sparkles") {
    // Each side is a curve from one tip to the next with the centre as its control point, which
    // bends it inwards. The first star, at (10, 13) with radius 8, has its tips at (10, 5), (18,
    // 13), (10, 21) and (2, 13).
    auto star = [&](QPointF c, qreal r) {
      QPainterPath path;
      path.moveTo(c.x(), c.y() - r);
      path.quadTo(c, QPointF(c.x() + r, c.y()));
      path.quadTo(c, QPointF(c.x(), c.y() + r));
      path.quadTo(c, QPointF(c.x() - r, c.y()));
      path.quadTo(c, QPointF(c.x(), c.y() - r));
      p.drawPath(path);
    };
    p.setBrush(colour);
    star(QPointF(10, 13), 8);
    star(QPointF(18.5, 5.5), 3.5);
  } else if (name == "hammer.fill") {
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(4, 3, 14, 6), 1.5, 1.5);
    p.setPen(QPen(colour, 3.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 9), QPointF(12, 21));
  } else if (name == "gamecontroller.fill") {
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(2, 7, 20, 11), 5.5, 5.5);
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(5.5, 12.5), QPointF(9.5, 12.5));
    p.drawLine(QPointF(7.5, 10.5), QPointF(7.5, 14.5));
    p.drawPoint(QPointF(16, 11));
    p.drawPoint(QPointF(18, 13.5));
  } else if (name == "apple.terminal.fill") {
    p.drawRoundedRect(QRectF(2.5, 4, 19, 16), 3, 3);
    p.drawPolyline(QPolygonF({QPointF(6, 8.5), QPointF(9.5, 11.5), QPointF(6, 14.5)}));
    p.drawLine(QPointF(11.5, 15), QPointF(16.5, 15));
  } else if (name == "lock.fill") {
    // The upper half of an ellipse centred at y 8.5, so it ends at (7, 8.5) and (17, 8.5), where
    // the two lines take over. They run down to 11, under the body that starts at 10.5.
    p.drawArc(QRectF(7, 2.5, 10, 12), 0, 180 * 16);
    p.drawLine(QPointF(7, 8.5), QPointF(7, 11));
    p.drawLine(QPointF(17, 8.5), QPointF(17, 11));
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(4.5, 10.5, 15, 11), 2, 2);
  } else if (name == "cursorarrow.rays") {
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({QPointF(9, 8), QPointF(20, 14), QPointF(15, 15.5), QPointF(13, 21)}));
    p.drawLine(QPointF(6, 3), QPointF(7, 5));
    p.drawLine(QPointF(2.5, 8), QPointF(5, 8.5));
    p.drawLine(QPointF(11, 2.5), QPointF(10.5, 5));
  } else if (name == "circle.dotted") {
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    for (int i = 0; i < 12; ++i) {
      // Twelve dots in steps of 30 degrees. The y axis points down, so i = 3 lands at the bottom,
      // near (12, 21.5).
      qreal angle = i * 3.14159265 / 6;
      p.drawEllipse(QPointF(12 + 9.5 * std::cos(angle), 12 + 9.5 * std::sin(angle)), 1.1, 1.1);
    }
  } else if (name == "power.circle.fill") {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(QPen(Qt::white, 1.8, Qt::SolidLine, Qt::RoundCap));
    p.setBrush(Qt::NoBrush);
    // The same angles as the plain power symbol, on a smaller circle.
    p.drawArc(QRectF(7, 7.5, 10, 10), (90 + 40) * 16, (360 - 80) * 16);
    p.drawLine(QPointF(12, 5.5), QPointF(12, 11));
  } else if (name == "pause.circle.fill") {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(QPen(Qt::white, 2.4, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(9.5, 8), QPointF(9.5, 16));
    p.drawLine(QPointF(14.5, 8), QPointF(14.5, 16));
  } else if (name == "wifi") {
    for (qreal r : {4.0, 8.0, 12.0}) {
      // Quarter arcs from 45 to 135 degrees around (12, 20), so their tops lie at y 16, 12 and 8.
      p.drawArc(QRectF(12 - r, 20 - r, 2 * r, 2 * r), 45 * 16, 90 * 16);
    }
  } else if (name == "battery.75percent") {
    p.drawRoundedRect(QRectF(2, 7, 18, 10), 2.5, 2.5);
    p.drawLine(QPointF(21.5, 10.5), QPointF(21.5, 13.5));
    p.setBrush(colour);
    p.setPen(Qt::NoPen);
    // The space inside the shell, 2 in from either end, runs from x 4 to 18. 10.5 of those 14 is
    // 75 percent.
    p.drawRoundedRect(QRectF(4, 9, 10.5, 6), 1, 1);
  } else if (name == "gearshape.fill") {
    p.setBrush(colour);
    p.setPen(QPen(colour, 3.5, Qt::SolidLine, Qt::FlatCap));
    // Eight teeth, 45 degrees apart, each a thick line from radius 6 to 10. Their inner ends
    // vanish under the disc of radius 7.5 drawn next.
    for (int i = 0; i < 8; ++i) {
      qreal angle = i * 3.14159265 / 4;
      p.drawLine(QPointF(12 + 6 * std::cos(angle), 12 + 6 * std::sin(angle)),
                 QPointF(12 + 10 * std::cos(angle), 12 + 10 * std::sin(angle)));
    }
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(12, 12), 7.5, 7.5);
    // The hole is painted white, not cut out, so it stays white on a coloured background.
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(12, 12), 3, 3);
  } else if (name == "folder") {
    p.drawPolygon(QPolygonF({QPointF(2.5, 6), QPointF(9, 6), QPointF(11, 8), QPointF(21.5, 8),
                             QPointF(21.5, 19.5), QPointF(2.5, 19.5)}));
  } else if (name == "minus.circle") {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
    p.drawLine(QPointF(7.5, 12), QPointF(16.5, 12));
  } else if (name == "circle.dashed") {
    // Flat caps keep the gaps open; round ones would lengthen each dash by a pen width.
    p.setPen(QPen(colour, 1.8, Qt::DashLine, Qt::FlatCap));
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  } else if (name == "info") {
    p.setBrush(colour);
    p.drawEllipse(QPointF(12, 5), 1.6, 1.6);
    p.setPen(QPen(colour, 2.6, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 10), QPointF(12, 20));
  } else {
    // An unknown name still draws something, a plain filled disc.
    p.setBrush(colour);
    p.drawEllipse(QRectF(4, 4, 16, 16));
  }
}

}  // namespace

// Fits the symbol into the largest centred square of `area`: for one 40 wide and 24 high the side
// is 24 and the drawing starts 8 from the left. An area without width or height has no room for a
// drawing.
void Symbols::paint(QPainter& painter, std::string_view name, const QRectF& area,
                    const QColor& colour) {
  // draw() changes the pen, the brush and at times the font, and the lines below change the
  // transform. The matching restore() gives the caller's painter back as it was.
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  qreal side = std::min(area.width(), area.height());
  painter.translate(area.center().x() - side / 2, area.center().y() - side / 2);
  painter.scale(side / kBox, side / kBox);
  draw(painter, name, colour);
  painter.restore();
}

QPixmap Symbols::image(std::string_view name, const QColor& colour, int size) {
  // Without an application object the ratio falls back to 1.
  qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * ratio);
  // `size` counts in logical pixels: 28 at a ratio of 2 gives 56 x 56 real ones. The ratio has to
  // be set before the painter is opened, which then works in logical units, and so the scale below
  // uses `size` alone.
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / kBox, size / kBox);
  draw(painter, name, colour);
  return pixmap;
}

}  // namespace tavlo
