/*
 * Encodes images in memory through one shared helper, which returns nothing for a null image, a
 * failed save or empty output.
 */
#include "Mac/Core/ImageEncoding.h"

#include <algorithm>
#include <cmath>

#include <QBuffer>
#include <QByteArray>
#include <QImage>

namespace tavlo {
namespace {

std::optional<std::string> encode(const QImage& image, const char* format, int quality) {
  if (image.isNull()) return std::nullopt;
  QByteArray bytes;
  QBuffer buffer(&bytes);
  if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, format, quality)) {
    return std::nullopt;
  }
  buffer.close();
  if (bytes.isEmpty()) return std::nullopt;
  return bytes.toStdString();
}

}  // namespace

std::optional<std::string> jpegData(const QImage& image, double quality) {
  // NaN would pass through the clamp, and rounding it gives no meaningful integer.
  if (!std::isfinite(quality)) return std::nullopt;
  // Qt's scale is 0 to 100: 0.5 becomes 50, and 1.7 is clamped to 100.
  return encode(image, "JPEG", int(std::lround(std::clamp(quality, 0.0, 1.0) * 100)));
}

std::optional<std::string> pngData(const QImage& image) {
  // -1 selects Qt's default setting.
  return encode(image, "PNG", -1);
}

}  // namespace tavlo
