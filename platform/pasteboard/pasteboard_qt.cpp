/*
 * Reads and replaces the clipboard through Qt and keeps a count of its changes. The reading
 * functions get the current data from content() and translate it into paths, pixels, text or type
 * names. The writing functions build a QMimeData and hand it to write(), which owns it from then
 * on. Both sides share one Counter, made at first use.
 */
#include "platform/pasteboard/pasteboard.h"

#include <atomic>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QUrl>

namespace platform::pasteboard {
namespace {

// X11 targets named as the Mac names them.
struct TypeName {
  const char* target;
  const char* mac;
};
constexpr TypeName kTypeNames[] = {
    {"text/plain", kPlainText},
    {"image/png", kPNG},
    {"image/tiff", kTIFF},
    {"image/jpeg", kJPEG},
    {"image/heic", kHEIC},
    {"x-kde-passwordManagerHint", kConcealed},
    // An image this process put there, which Qt offers others in every image format it writes.
    {"application/x-qt-image", kPNG}};

QClipboard* board();

// The change count: moved on by our writes, and by changes the window system reports while
// another program owns the clipboard. Lives on the GUI thread.
class Counter {
 public:
  static Counter& shared() {
    static Counter counter;
    return counter;
  }
  int64_t value() const { return count_; }
  int64_t bump() { return ++count_; }

 private:
  // The signal is connected only here, so the GUI application must exist at the first use for
  // other programs' changes to be counted.
  Counter() {
    if (auto* clipboard = board()) {
      // With the clipboard as context object, the connection ends when the clipboard does.
      QObject::connect(clipboard, &QClipboard::dataChanged, clipboard, [this, clipboard] {
        // Our own writes count themselves, once.
        if (!clipboard->ownsClipboard()) ++count_;
      });
    }
  }

  int64_t count_ = 0;
};

// The cast gives null both without an application and with a plain QCoreApplication, which has no
// clipboard.
QClipboard* board() {
  return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::clipboard()
                                                                      : nullptr;
}

// Touches the counter first, so that counting starts with the first read. The data still belongs
// to the clipboard: callers must not delete or keep it.
const QMimeData* content() {
  Counter::shared();
  auto* clipboard = board();
  return clipboard ? clipboard->mimeData(QClipboard::Clipboard) : nullptr;
}

// Takes ownership of `data`. Null means clear the clipboard and fail, as writeImageFile() needs
// for an unreadable file.
tavlo::Result<int64_t> write(QMimeData* data) {
  auto* clipboard = board();
  if (!clipboard) {
    // The clipboard would have taken ownership; without one, nobody else frees this.
    delete data;
    return tavlo::Error{"no clipboard without the app's display"};
  }
  Counter& counter = Counter::shared();
  clipboard->clear(QClipboard::Clipboard);
  if (!data) {
    // Clearing is a change too, so it counts although the write fails.
    counter.bump();
    return tavlo::Error{"nothing to put on the clipboard"};
  }
  clipboard->setMimeData(data, QClipboard::Clipboard);
  return counter.bump();
}

}  // namespace

int64_t Pasteboard::changeCount() {
  return Counter::shared().value();
}

std::vector<std::string> Pasteboard::types() {
  std::vector<std::string> types;
  const QMimeData* data = content();
  if (!data) return types;
  for (const QString& format : data->formats()) {
    std::string name = format.toStdString();
    // Drops parameters, so "text/plain;charset=utf-8" is looked up as "text/plain".
    if (name.starts_with("text/plain")) name = "text/plain";
    if (name == "text/uri-list") {
      // Gives one entry for each URL, not one for the list: two files and a web link give kFileURL
      // twice and kURL once.
      for (const QUrl& url : data->urls()) types.push_back(url.isLocalFile() ? kFileURL : kURL);
      continue;
    }
    // No Mac name in the table is also a target, so a translated name can't match again. An
    // unknown name stays as it is.
    for (const auto& known : kTypeNames) {
      if (name == known.target) name = known.mac;
    }
    types.push_back(name);
  }
  return types;
}

std::vector<std::string> Pasteboard::filePaths() {
  std::vector<std::string> paths;
  const QMimeData* data = content();
  if (!data || !data->hasUrls()) return paths;
  for (const QUrl& url : data->urls()) {
    if (url.isLocalFile()) paths.push_back(url.toLocalFile().toStdString());
  }
  return paths;
}

std::optional<Bitmap> Pasteboard::image() {
  const QMimeData* data = content();
  if (!data || !data->hasImage()) return std::nullopt;
  QImage image = qvariant_cast<QImage>(data->imageData());
  // The data may announce an image and still give none that converts to a QImage.
  if (image.isNull()) return std::nullopt;
  image = image.convertToFormat(QImage::Format_RGBA8888);
  Bitmap bitmap{image.width(), image.height(), {}};
  // Widening the first factor keeps the product out of int: 20000 x 30000 x 4 is 2,400,000,000,
  // above the limit of a 32-bit int.
  bitmap.rgba.reserve(std::size_t(image.width()) * image.height() * 4);
  // Copies exactly four bytes a pixel from each row, so the result has no padding whatever Qt's
  // row stride is.
  for (int y = 0; y < image.height(); ++y) {
    const uchar* row = image.constScanLine(y);
    bitmap.rgba.insert(bitmap.rgba.end(), row, row + std::size_t(image.width()) * 4);
  }
  return bitmap;
}

std::optional<std::string> Pasteboard::text() {
  const QMimeData* data = content();
  if (!data || !data->hasText()) return std::nullopt;
  return data->text().toStdString();
}

tavlo::Result<int64_t> Pasteboard::writeText(const std::string& text) {
  auto* data = new QMimeData;
  data->setText(QString::fromStdString(text));
  return write(data);
}

tavlo::Result<int64_t> Pasteboard::writeFile(const std::string& path) {
  auto* data = new QMimeData;
  data->setUrls({QUrl::fromLocalFile(QString::fromStdString(path))});
  return write(data);
}

// An unreadable file still clears the clipboard; the error from write() is dropped for one about
// the file.
tavlo::Result<int64_t> Pasteboard::writeImageFile(const std::string& path) {
  QImage image(QString::fromStdString(path));
  if (image.isNull()) {
    (void)write(nullptr);
    return tavlo::Error{"not an image"};
  }
  auto* data = new QMimeData;
  // Puts the decoded pixels there, not the file's bytes or its path.
  data->setImageData(image);
  return write(data);
}

}  // namespace platform::pasteboard
