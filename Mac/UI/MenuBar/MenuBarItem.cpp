/*
 * Joins the tray icon to the menu panel. Signals from the model and its parts redraw the icon and
 * tooltip at once, while the panel listens to the model by itself and is rendered here just before
 * it opens.
 */
#include "Mac/UI/MenuBar/MenuBarItem.h"

#include <QCursor>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/MenuBarImages.h"

namespace tavlo {

MenuBarItem::MenuBarItem(AppModel& model, MenuActions actions)
    : model_(model),
      icon_(std::make_unique<QSystemTrayIcon>()),
      panel_(std::make_unique<MenuPanel>(model, std::move(actions))) {
  // A popup closes by itself when the user clicks outside it.
  panel_->setWindowFlags(Qt::Popup);
  connect(icon_.get(), &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::Context) {
              togglePanel();
            }
          });
  auto redraw = [this] { render(); };
  connect(&model_, &AppModel::streamChanged, this, redraw);
  connect(&model_, &AppModel::terminalsChanged, this, redraw);
  connect(&model_.general(), &GeneralModel::pausedChanged, this, redraw);
  connect(&model_.server(), &ServerModel::runningChanged, this, redraw);
  connect(&model_.devices(), &DevicesModel::listChanged, this, redraw);
  render();
  icon_->show();
}

MenuBarItem::~MenuBarItem() = default;

void MenuBarItem::render() {
  auto image = model_.menuBarImage();
  // The icon is rebuilt only when the image name changes, but the tooltip is set each time, as its
  // text can change under the same image.
  if (image != image_) {
    image_ = image;
    icon_->setIcon(QIcon(MenuBarImages::menuBarImage(image_)));
  }
  icon_->setToolTip(QString::fromStdString(model_.menuBarDescription()));
}

void MenuBarItem::togglePanel() {
  if (panel_->isVisible()) {
    panel_->hide();
    return;
  }
  // Rendering now picks up changes still waiting for the panel's queued render, and makes the size
  // hint below current.
  panel_->render();
  QRect anchor = icon_->geometry();
  // Some trays report no geometry for the icon; the pointer stands in for it then.
  QPoint at = anchor.isValid() ? anchor.bottomRight() : QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(at);
  if (!screen) screen = QGuiApplication::primaryScreen();
  QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
  QSize size = panel_->sizeHint();
  // The panel's right edge lines up with the item: an item ending at 1200 and a panel 300 wide
  // give 900. Where the panel would pass the bottom of the screen, it goes above the item instead.
  int x = std::clamp(at.x() - size.width(), area.left(), area.right() - size.width());
  int y = at.y() + size.height() > area.bottom() ? anchor.top() - size.height() : at.y();
  panel_->move(x, std::max(area.top(), y));
  panel_->show();
  panel_->activateWindow();
}

}  // namespace tavlo
