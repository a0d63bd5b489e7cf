/*
 * Puts a small frameless window on screen from the GUI thread and recolours it on a timer until
 * its ticks run out. Each window owns its timer and tick count, and `current` remembers just the
 * newest, so that the next call can hide it.
 */
#include "Mac/Screen/TestPattern.h"

#include <memory>

#include <QColor>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QRasterWindow>
#include <QTimer>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"

namespace tavlo {
namespace {

// Integer division gives 16 ms, so 600 ticks last about 9.6 s.
constexpr int kTickMillis = 1000 / 60;

class PatternWindow : public QRasterWindow {
 public:
  void setTick(int n) {
    auto c = TestPattern::colour(n);
    colour_ = QColor::fromRgbF(float(c.red), float(c.green), float(c.blue));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter(this).fillRect(QRect(QPoint(0, 0), size()), colour_);
  }

 private:
  QColor colour_ = Qt::black;
};

// The square on screen; only the GUI thread touches it.
QPointer<PatternWindow> current;

}  // namespace

void TestPattern::show(const Rect& bounds, int ticks) {
  Runtime::onMain([bounds, ticks] {
    if (!QGuiApplication::instance()) {
      log("screen: no test pattern without a running app");
      return;
    }
    // The older window is just hidden; its own timer still runs out and deletes it.
    if (current) current->hide();
    auto* window = new PatternWindow;
    window->setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                     Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                     Qt::BypassWindowManagerHint);
    window->setGeometry(int(bounds.x) + kInset, int(bounds.maxY()) - kInset - kSide, kSide, kSide);
    window->setTick(0);
    window->show();
    current = window;
    auto* timer = new QTimer(window);
    auto n = std::make_shared<int>(0);
    QObject::connect(timer, &QTimer::timeout, window, [window, timer, n, ticks] {
      window->setTick(++*n);
      if (*n < ticks) return;
      timer->stop();
      window->hide();
      // A newer square may have taken `current`, which must then stay.
      if (current == window) current = nullptr;
      // Deleting at once would destroy the timer, its child, inside the timer's own callback.
      window->deleteLater();
    });
    timer->start(kTickMillis);
  });
}

TestPattern::Colour TestPattern::colour(int n) {
  return {double(n % 60) / 60, double(n % 17) / 17, double(n % 7) / 7};
}

}  // namespace tavlo
