#pragma once

#include <string_view>

class QColor;
class QPainter;
class QPixmap;
class QRectF;

namespace tavlo {

// The symbol images the views name ("iphone", "exclamationmark.triangle.fill", ...), drawn as
// simple shapes in one colour. A name without a drawing of its own gives a filled circle.
class Symbols {
 public:
  // `name` in `colour`, `size` device-independent pixels square.
  static QPixmap image(std::string_view name, const QColor& colour, int size);
  // Paints `name` in `colour`, centred in the largest square of `area`.
  static void paint(QPainter& painter, std::string_view name, const QRectF& area,
                    const QColor& colour);
};

}  // namespace tavlo
