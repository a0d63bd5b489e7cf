#pragma once

class QColor;
class QPainter;
class QRectF;

namespace tavlo {

// The few symbols the pairing windows draw, painted so they look the same on every desktop.
enum class Symbol { kCheckmarkCircle, kGlobe, kWarning };

// Paints `symbol` in `color`, centred in the largest square of `area`.
void paintSymbol(QPainter& painter, Symbol symbol, const QRectF& area, const QColor& color);

}  // namespace tavlo
