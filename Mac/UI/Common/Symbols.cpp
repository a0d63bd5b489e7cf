#include "Mac/UI/Common/Symbols.h"

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace tavlo {
namespace {

// Each drawing works in a 24 x 24 box.
constexpr qreal kBox = 24;

void phone(QPainter& p, QRectF body) {
  p.drawRoundedRect(body, 3, 3);
  p.drawLine(QPointF(body.center().x() - 2, body.bottom() - 2.5),
             QPointF(body.center().x() + 2, body.bottom() - 2.5));
}

void circleWith(QPainter& p, const QColor& colour, bool filled, const QString& mark) {
  if (filled) {
    p.setBrush(colour);
    p.drawEllipse(QRectF(2, 2, 20, 20));
    p.setPen(Qt::white);
  } else {
    p.drawEllipse(QRectF(2.5, 2.5, 19, 19));
  }
  QFont font = p.font();
  font.setPixelSize(14);
  font.setBold(true);
  p.setFont(font);
  p.drawText(QRectF(2, 2, 20, 20), Qt::AlignCenter, mark);
}

void draw(QPainter& p, std::string_view name, const QColor& colour) {
  QPen pen(colour, 1.8, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  p.setPen(pen);
  p.setBrush(Qt::NoBrush);
  if (name == "iphone" || name == "iphone.gen3") {
    phone(p, QRectF(7, 2, 10, 20));
  } else if (name == "iphone.duo") {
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
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(7.5, 12.5), QPointF(10.8, 15.8), QPointF(16.5, 8.5)}));
  } else if (name == "exclamationmark.triangle.fill") {
    QPainterPath triangle;
    triangle.moveTo(12, 2.5);
    triangle.lineTo(22.5, 21);
    triangle.lineTo(1.5, 21);
    triangle.closeSubpath();
    p.setBrush(colour);
    p.drawPath(triangle);
    p.setPen(QPen(Qt::white, 2.2, Qt::SolidLine, Qt::RoundCap));
    p.drawLine(QPointF(12, 9), QPointF(12, 14.5));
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
    p.drawArc(QRectF(4, 4.5, 16, 16), (90 + 40) * 16, (360 - 80) * 16);
    p.drawLine(QPointF(12, 2.5), QPointF(12, 11));
  } else {
    p.setBrush(colour);
    p.drawEllipse(QRectF(4, 4, 16, 16));
  }
}

}  // namespace

QPixmap Symbols::image(std::string_view name, const QColor& colour, int size) {
  qreal ratio = qApp ? qApp->devicePixelRatio() : 1.0;
  QPixmap pixmap(QSize(size, size) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.scale(size / kBox, size / kBox);
  draw(painter, name, colour);
  return pixmap;
}

}  // namespace tavlo
