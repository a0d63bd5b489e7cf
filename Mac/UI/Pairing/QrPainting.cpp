/*
 * Fits a QR symbol into an area in whole-pixel modules: qrModulePixels picks the module size, then
 * paintQrCode centres the symbol, fills a white ground that includes the quiet zone and draws the
 * dark modules over it.
 */
#include "Mac/UI/Pairing/QrPainting.h"

#include <algorithm>

#include <QPainter>

#include "Mac/Pairing/QrCode.h"

namespace tavlo {

int qrModulePixels(int side, int padding, int modules) {
  if (modules <= 0 || side <= 2 * padding) return 0;
  // Padding and quiet zone overlap instead of adding up, so the tighter bound wins. Division
  // rounds down: 260 pixels for 25 modules give 10.
  return std::min((side - 2 * padding) / modules, side / (modules + 2 * QrCode::kQuietZone));
}

void paintQrCode(QPainter& painter, const QrCode& code, int width, int height, int padding) {
  int modules = code.size();
  int module = qrModulePixels(std::min(width, height), padding, modules);
  if (module == 0) return;
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing, false);
  int symbol = module * modules;
  int left = (width - symbol) / 2;
  int top = (height - symbol) / 2;
  int quiet = module * QrCode::kQuietZone;
  painter.fillRect(left - quiet, top - quiet, symbol + 2 * quiet, symbol + 2 * quiet, Qt::white);
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      if (code.dark(x, y)) {
        painter.fillRect(left + x * module, top + y * module, module, module, Qt::black);
      }
    }
  }
  painter.restore();
}

}  // namespace tavlo
