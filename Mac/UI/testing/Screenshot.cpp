#include "Mac/UI/testing/Screenshot.h"

#include <system_error>

#include <QApplication>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace tavlo::testing {

void ensureWidgetApplication() {
  static int argc = 1;
  static char name[] = "tavlo_ui_tests";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QApplication(argc, argv);
}

std::filesystem::path screenshotFolder() {
  return std::filesystem::path(TAVLO_BUILD_DIR) / "screenshots";
}

std::filesystem::path saveScreenshot(QWidget& widget, const std::string& name) {
  std::error_code error;
  std::filesystem::create_directories(screenshotFolder(), error);
  if (error) return {};
  auto path = screenshotFolder() / (name + ".png");
  // Layouts settle on posted events: a widget just shown or changed is drawn as it will look, not
  // with the sizes of before the change. A widget never shown is laid out by grab().
  for (int round = 0; round < 3; ++round) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  }
  widget.ensurePolished();
  QPixmap image = widget.grab();
  if (image.isNull() || !image.save(QString::fromStdString(path.string()), "PNG")) return {};
  return path;
}

}  // namespace tavlo::testing
