#include "Mac/UI/Pairing/PairWindow.h"

#include <QDialog>
#include <QPointer>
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
};

}  // namespace

std::unique_ptr<QWidget> PairWindow::create(PairingModel& model) {
  return std::make_unique<PairDialog>(model);
}

QWidget& PairWindow::showShared() {
  static QPointer<QWidget> window;
  if (!window) window = create(PairingModel::shared()).release();
  window->show();
  window->raise();
  window->activateWindow();
  return *window;
}

}  // namespace tavlo
