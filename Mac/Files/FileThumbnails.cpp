// The file API's thumbnails: a picture of an image file, or the file's icon.

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <sys/stat.h>

#include <QColor>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QPainterPath>
#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Core/ImageEncoding.h"
#include "Mac/Files/FileRequests.h"
#include "Mac/Files/FileRoutes.h"

namespace tavlo {
namespace {

using files::errorReply;

// Thumbnail sizes are in points, drawn at two pixels per point.
constexpr double kDefaultSize = 160;
constexpr double kMinSize = 32;
constexpr double kMaxSize = 1024;
constexpr double kJpegQuality = 0.75;
constexpr const char* kCacheControl = "max-age=300";

// The query's size as a number, the way the phone writes it ("160", "80.5", "1e3", "inf"); the
// default when it is missing, not a number or NaN.
double requestedSize(const std::optional<std::string>& text) {
  if (!text || text->empty() || std::isspace(static_cast<unsigned char>(text->front()))) {
    return kDefaultSize;
  }
  char* end = nullptr;
  double value = std::strtod(text->c_str(), &end);
  if (end != text->c_str() + text->size() || std::isnan(value)) return kDefaultSize;
  return value;
}

// The picture of an image file, fitted into a `side` × `side` square, as JPEG. Nothing for a file
// that is no readable image.
std::optional<std::string> imageThumbnail(const std::string& path, int side) {
  struct stat info {};
  // Only regular files: opening a pipe would wait for a writer.
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  QImageReader reader(QString::fromStdString(path));
  reader.setAutoTransform(true);
  QSize original = reader.size();
  if (original.isValid() && (original.width() > side || original.height() > side)) {
    QSize fitted = original.scaled(side, side, Qt::KeepAspectRatio);
    reader.setScaledSize(fitted.expandedTo(QSize(1, 1)));
  }
  QImage image = reader.read();
  if (image.isNull()) return std::nullopt;
  if (image.hasAlphaChannel()) {
    // JPEG has no transparency: see-through parts show white, as on a page.
    QImage flat(image.size(), QImage::Format_RGB32);
    flat.fill(Qt::white);
    QPainter painter(&flat);
    painter.drawImage(0, 0, image);
    painter.end();
    image = flat;
  }
  return jpegData(image, kJpegQuality);
}

QColor kindColour(const std::string& kind) {
  if (kind == "image") return QColor(0x34, 0xa8, 0x53);
  if (kind == "video") return QColor(0x8e, 0x44, 0xad);
  if (kind == "audio") return QColor(0xe9, 0x1e, 0x63);
  if (kind == "pdf") return QColor(0xd9, 0x30, 0x25);
  if (kind == "archive") return QColor(0x9c, 0x6b, 0x3d);
  if (kind == "code") return QColor(0x00, 0x89, 0x7b);
  if (kind == "document") return QColor(0x1e, 0x6f, 0xd9);
  if (kind == "app") return QColor(0xf5, 0x8a, 0x07);
  return QColor(0x8e, 0x8e, 0x93);
}

// The entry's icon in a `side` × `side` square: a folder, or a page with a folded corner and a
// band in the colour of its kind.
QImage icon(const std::string& kind, int side) {
  QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return image;
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const double s = side;
  if (kind == "folder") {
    QColor blue(0x5a, 0xa9, 0xe6);
    painter.setPen(Qt::NoPen);
    painter.setBrush(blue.darker(115));
    painter.drawRoundedRect(QRectF(0.08 * s, 0.18 * s, 0.36 * s, 0.16 * s), 0.04 * s, 0.04 * s);
    painter.setBrush(blue);
    painter.drawRoundedRect(QRectF(0.08 * s, 0.26 * s, 0.84 * s, 0.58 * s), 0.06 * s, 0.06 * s);
    return image;
  }
  const double left = 0.18 * s, top = 0.06 * s, right = 0.82 * s, bottom = 0.94 * s;
  const double fold = 0.18 * s;
  QPainterPath page;
  page.moveTo(left, top);
  page.lineTo(right - fold, top);
  page.lineTo(right, top + fold);
  page.lineTo(right, bottom);
  page.lineTo(left, bottom);
  page.closeSubpath();
  painter.setPen(QPen(QColor(0xc7, 0xc7, 0xcc), std::max(1.0, 0.012 * s)));
  painter.setBrush(Qt::white);
  painter.drawPath(page);
  QPainterPath corner;
  corner.moveTo(right - fold, top);
  corner.lineTo(right - fold, top + fold);
  corner.lineTo(right, top + fold);
  corner.closeSubpath();
  painter.setBrush(QColor(0xe5, 0xe5, 0xea));
  painter.drawPath(corner);
  painter.setPen(Qt::NoPen);
  painter.setBrush(kindColour(kind));
  painter.drawRect(QRectF(left + 0.012 * s, 0.68 * s, right - left - 0.024 * s, 0.14 * s));
  return image;
}

APIResponse imageReply(const char* contentType, std::string bytes) {
  APIResponse response;
  response.contentType = contentType;
  response.headers = {{"Cache-Control", kCacheControl}};
  response.body = std::move(bytes);
  return response;
}

}  // namespace

APIResponse FileRoutes::thumbnail(const APIRequest& request) {
  auto target = path(files::queryValue(request, "path"));
  if (!target) return errorReply("path required", 400);
  if (auto refused = files::secretStoreRefusal(*target)) return *refused;
  double size = std::clamp(requestedSize(files::queryValue(request, "size")), kMinSize, kMaxSize);
  int side = int(size * 2);

  if (auto jpeg = imageThumbnail(*target, side)) return imageReply("image/jpeg", std::move(*jpeg));
  struct stat info {};
  if (::stat(target->c_str(), &info) != 0) return errorReply("not found", 404);
  auto record = item(*target);
  std::string kind = record ? (*record)["kind"].get<std::string>() : "file";
  if (auto png = pngData(icon(kind, side))) return imageReply("image/png", std::move(*png));
  return errorReply("no thumbnail", 404);
}

}  // namespace tavlo
