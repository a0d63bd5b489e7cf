#include "Mac/UI/Settings/SettingsWindow.h"

#include <array>

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

struct Pane {
  const char* id;
  const char* title;
};
constexpr std::array<Pane, 8> kPanes = {{{"general", "General"},
                                         {"devices", "Devices"},
                                         {"monitors", "Monitors"},
                                         {"gameMode", "Game mode"},
                                         {"terminal", "Terminal"},
                                         {"claude", "Claude"},
                                         {"homeAssistant", "Home Assistant"},
                                         {"about", "About"}}};
constexpr const char* kPaneKey = "settingsPane";

QWidget* titled(const char* title, QWidget* parent) {
  auto* pane = new QWidget(parent);
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(20, 20, 20, 20);
  column->setSpacing(16);
  auto* heading = TextStyle::plainLabel(title, false, pane);
  TextStyle::headline(heading);
  column->addWidget(heading);
  return pane;
}

}  // namespace

SettingsWindow::SettingsWindow(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
  setWindowTitle("Tavlo Settings");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new QListWidget(this);
  sidebar_->setFixedWidth(170);
  panes_ = new QStackedWidget(this);
  for (const auto& pane : kPanes) {
    sidebar_->addItem(pane.title);
    std::string id = pane.id;
    if (id == "general") {
      panes_->addWidget(generalPane());
    } else if (id == "devices") {
      panes_->addWidget(devicesPane());
    } else {
      auto* widget = titled(pane.title, panes_);
      static_cast<QVBoxLayout*>(widget->layout())->addStretch(1);
      panes_->addWidget(widget);
    }
  }
  row->addWidget(sidebar_);
  row->addWidget(panes_, 1);
  connect(sidebar_, &QListWidget::currentRowChanged, this, [this](int index) {
    if (index < 0) return;
    panes_->setCurrentIndex(index);
    (void)platform::Defaults::standard().set(kPaneKey, platform::Plist::string(kPanes[index].id));
  });
  resize(720, 520);
  showStoredPane();
}

void SettingsWindow::showStoredPane() {
  auto stored = platform::Defaults::standard().stringValue(kPaneKey).value_or("general");
  int index = 0;
  for (std::size_t i = 0; i < kPanes.size(); ++i) {
    if (stored == kPanes[i].id) index = int(i);
  }
  QSignalBlocker quiet(sidebar_);
  sidebar_->setCurrentRow(index);
  panes_->setCurrentIndex(index);
}

std::string SettingsWindow::currentPane() const {
  return kPanes[std::size_t(std::max(0, panes_->currentIndex()))].id;
}

QWidget* SettingsWindow::generalPane() {
  auto* pane = titled("General", panes_);
  auto* column = static_cast<QVBoxLayout*>(pane->layout());
  for (auto permission : kAllPermissions) {
    column->addWidget(
        new PermissionRow(model_.permissions(), permission, asked_, std::nullopt, pane));
  }
  column->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::devicesPane() {
  auto* pane = titled("Devices", panes_);
  auto* column = static_cast<QVBoxLayout*>(pane->layout());
  auto* list = new QWidget(pane);
  devices_ = new QVBoxLayout(list);
  devices_->setContentsMargins(0, 0, 0, 0);
  devices_->setSpacing(18);
  column->addWidget(list);
  column->addStretch(1);
  connect(&model_.devices(), &DevicesModel::listChanged, this, [this] { fillDevices(); });
  fillDevices();
  return pane;
}

void SettingsWindow::fillDevices() {
  while (auto* item = devices_->takeAt(0)) {
    if (auto* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    }
    delete item;
  }
  if (model_.devices().list().empty()) {
    auto* none = TextStyle::plainLabel("No devices paired yet", false);
    TextStyle::secondary(none);
    devices_->addWidget(none);
  }
  for (const auto& device : model_.devices().list()) {
    devices_->addWidget(new DeviceRow(model_.devices(), device, {}));
  }
}

}  // namespace tavlo
