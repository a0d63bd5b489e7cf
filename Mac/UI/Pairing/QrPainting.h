#pragma once

class QPainter;

namespace tavlo {

class QrCode;

// The side of one module in device pixels, for a symbol of `modules` per side drawn in a square
// of `side` device pixels, `padding` of them left free on each side, with its quiet zone: the
// largest whole number that fits, 0 when none does.
int qrModulePixels(int side, int padding, int modules);

// Paints `code` crisply, centred in a `width` by `height` area of device pixels from the
// painter's origin, which has no scaling: dark modules on a white quiet zone, every module the
// same whole number of pixels, at least `padding` pixels from the edges. Paints nothing when it
// does not fit.
void paintQrCode(QPainter& painter, const QrCode& code, int width, int height, int padding);

}  // namespace tavlo
