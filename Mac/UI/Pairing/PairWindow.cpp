#include "Mac/UI/Pairing/PairWindow.h"

#include <algorithm>

#include <QCursor>
#include <QDialog>
#include <QGuiApplication>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Mac/Pairing/PairingModel.h"
#include "Mac/UI/Pairing/PairingPanel.h"

namespace tavlo {
namespace {

constexpr int kWidth = 440;
constexpr int kSideMargin = 32;

// A dialog, so that its default button answers Return.
class PairDialog : public QDialog {
 public:
  explicit PairDialog(PairingModel& model) {
    setWindowTitle("Pair iPhone or iPad");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(kSideMargin, 40, kSideMargin, 28);
    // The window takes the size of its content; the user cannot resize it.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    QWidget* panel = PairingPanel::create(
        model, [this] { close(); }, this);
    panel->setObjectName("panel");
    panel->setFixedWidth(kWidth - 2 * kSideMargin);
    layout->addWidget(panel);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QDialog::showEvent(event);
    if (!event->spontaneous() && !placed_) {
      placed_ = true;
      centre();
    }
  }

 private:
  // In the middle of the screen under the pointer, else of the main screen, title bar and all.
  // Qt's own placement takes the screen under the pointer only, and with several screens and the
  // pointer on none of them puts the window at (0, 0), its title bar off the top.
  void centre() {
    QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect area = screen->availableGeometry();
    QSize frame = frameGeometry().size();
    move(area.x() + (area.width() - frame.width()) / 2,
         area.y() + std::max(0, (area.height() - frame.height()) / 2));
  }

  bool placed_ = false;
};

}  // namespace

std::unique_ptr<QWidget> PairWindow::create(PairingModel& model) {
  return std::make_unique<PairDialog>(model);
}

}  // namespace tavlo
