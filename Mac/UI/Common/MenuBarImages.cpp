/*
 * Paints the app icon and the menu-bar images with QPainter, both on a transparent square pixmap
 * of the size the caller asks for. The icon is a rounded gradient tile with a white phone symbol
 * from Symbols; a menu-bar image is a phone outline whose colour, dashes and extra mark follow
 * from the name.
 */
#include "Mac/UI/Common/MenuBarImages.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>

#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Symbols.h"

namespace tavlo {
namespace {

// The fill is needed because a new QPixmap holds undefined pixels, which would show around the
// shapes.
QPixmap canvas(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  return pixmap;
}

}  // namespace

QPixmap MenuBarImages::appIcon(int size) {
  QPixmap pixmap = canvas(size);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  QLinearGradient gradient(0, 0, 0, size);
  gradient.setColorAt(0, Colors::ember().lighter(115));
  gradient.setColorAt(1, Colors::ember().darker(115));
  painter.setPen(Qt::NoPen);
  painter.setBrush(gradient);
  painter.drawRoundedRect(QRectF(0, 0, size, size), 0.24 * size, 0.24 * size);
  // Whole-number arithmetic: a size of 128 gives a symbol of 76 at offset 26.
  int symbol = size * 6 / 10;
  painter.drawPixmap((size - symbol) / 2, (size - symbol) / 2,
                     Symbols::image("iphone", Qt::white, symbol));
  return pixmap;
}

QPixmap MenuBarImages::menuBarImage(std::string_view name, int size) {
  QPixmap pixmap = canvas(size);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  // The shapes below are laid out in a 22 x 22 box, so a size of 44 doubles them, pen width
  // included.
  painter.scale(size / 22.0, size / 22.0);
  QColor ink(0x30, 0x30, 0x30);
  // No branch below matches a waiting image, so it stays a grey dashed outline without a mark.
  bool waiting = name != "MenuBarReady" && name != "MenuBarInUse" && name != "MenuBarPaused";
  QPen pen(waiting ? QColor(0x8e, 0x8e, 0x93) : ink, 1.8);
  if (waiting) pen.setStyle(Qt::DashLine);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(5, 2, 10, 18), 2.5, 2.5);
  painter.setPen(Qt::NoPen);
  if (name == "MenuBarInUse") {
    painter.setBrush(Colors::ember());
    painter.drawEllipse(QPointF(16.5, 16.5), 4.5, 4.5);
  } else if (name == "MenuBarPaused") {
    painter.setBrush(ink);
    painter.drawRect(QRectF(13, 12, 2.6, 8));
    painter.drawRect(QRectF(17.4, 12, 2.6, 8));
  } else if (name == "MenuBarReady") {
    painter.setBrush(ink);
    painter.drawEllipse(QPointF(10, 16.5), 1.3, 1.3);
  }
  return pixmap;
}

}  // namespace tavlo
