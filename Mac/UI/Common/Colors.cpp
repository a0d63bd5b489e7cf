/*
 * Supplies the colours that the views ask for by role or by name. All values are fixed, so they do
 * not follow a light or dark appearance.
 */
#include "Mac/UI/Common/Colors.h"

#include <QColor>

namespace tavlo {

const QColor& Colors::ember() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  static const QColor colour = QColor::fromRgbF(1.0f, 0.51f, 0.35f, 1.0f);
  return colour;
}

const QColor& Colors::warning() {
  // Taken from system(), so a change of yellow there changes warnings too.
  static const QColor colour = system("yellow");
  return colour;
}

QColor Colors::system(std::string_view name) {
  if (name == "red") return QColor(0xff, 0x3b, 0x30);
  if (name == "green") return QColor(0x28, 0xcd, 0x41);
  if (name == "yellow") return QColor(0xff, 0xcc, 0x00);
  if (name == "blue") return QColor(0x00, 0x7a, 0xff);
  if (name == "indigo") return QColor(0x58, 0x56, 0xd6);
  if (name == "teal") return QColor(0x30, 0xb0, 0xc7);
  if (name == "cyan") return QColor(0x32, 0xad, 0xe6);
  if (name == "pink") return QColor(0xff, 0x2d, 0x55);
  if (name == "orange") return QColor(0xff, 0x95, 0x00);
  if (name == "purple") return QColor(0xaf, 0x52, 0xde);
  if (name == "brown") return QColor(0xa2, 0x84, 0x5e);
  // The Terminal pane's tile: a dark grey, white level 0.25.
  if (name == "darkGray") return QColor::fromRgbF(0.25f, 0.25f, 0.25f);
  // "gray" has no test above; it ends here together with unknown names.
  return QColor(0x8e, 0x8e, 0x93);
}

}  // namespace tavlo
