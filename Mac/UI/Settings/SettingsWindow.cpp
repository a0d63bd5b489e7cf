#include "Mac/UI/Settings/SettingsWindow.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

using Pane = SettingsPanes::Pane;

constexpr int kWidth = 840;
constexpr int kHeight = 620;
constexpr int kSidebarWidth = 210;
constexpr int kPaneRole = Qt::UserRole + 1;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// One sidebar row: the pane's tile and title, and for General the warning badge, shown while it
// needs the user.
QWidget* sidebarRow(const SettingsPanes::Info& info, QLabel** badgeOut, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(8, 2, 8, 2);
  line->setSpacing(8);
  line->addWidget(new IconTile(info.symbol, Colors::system(info.tint), 22, row));
  line->addWidget(TextStyle::plainLabel(info.title, false, row), 1);
  if (badgeOut) {
    auto* badge = new QLabel(row);
    *badgeOut = badge;
    badge->setObjectName("attention");
    badge->setPixmap(Symbols::image("exclamationmark.triangle.fill", Colors::warning(), 16));
    badge->setAccessibleName("Needs attention");
    line->addWidget(badge);
  }
  return row;
}

// A labelled row of a form: a title with an optional grey line under it, and its control.
QWidget* formRow(const std::string& title, const std::string& detail, QWidget* control,
                 QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(2);
  texts->addWidget(TextStyle::plainLabel(title, false, row));
  if (!detail.empty()) {
    auto* below = TextStyle::plainLabel(detail, true, row);
    TextStyle::subheadline(below);
    TextStyle::secondary(below);
    texts->addWidget(below);
  }
  line->addLayout(texts, 1);
  if (control) {
    control->setParent(row);
    line->addWidget(control, 0, Qt::AlignVCenter);
  }
  return row;
}

// A switch that shows `on` and hands each change by the user to `changed`; the model's answer
// sets it again when the pane is drawn anew.
ToggleSwitch* modelSwitch(const char* name, bool on, std::function<void(bool)> changed) {
  auto* toggle = new ToggleSwitch;
  toggle->setObjectName(name);
  toggle->setChecked(on);
  QObject::connect(toggle, &QAbstractButton::clicked, toggle, std::move(changed));
  return toggle;
}

QLabel* footer(const std::string& text, QWidget* parent) {
  auto* label = TextStyle::plainLabel(text, true, parent);
  TextStyle::subheadline(label);
  TextStyle::secondary(label);
  label->setContentsMargins(4, 0, 4, 0);
  return label;
}

// The application's icon with the status symbol on its bottom-trailing corner.
QPixmap statusIcon(const SettingsPanes::GeneralStatus& status) {
  qreal ratio = 2;
  QPixmap picture(QSize(70, 68) * ratio);
  picture.setDevicePixelRatio(ratio);
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(QRect(0, 0, 64, 64), MenuBarImages::appIcon(64));
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  painter.drawEllipse(QRectF(44, 42, 26, 26));
  Symbols::paint(painter, status.symbol, QRectF(46, 44, 22, 22), Colors::system(status.tint));
  return picture;
}

}  // namespace

SettingsWindow::SettingsWindow(AppModel& model, Onboarding& assistant, Actions actions,
                               QWidget* parent)
    : QWidget(parent), model_(model), assistant_(assistant), actions_(std::move(actions)) {
  setFixedSize(kWidth, kHeight);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new QListWidget(this);
  sidebar_->setObjectName("sidebar");
  sidebar_->setFixedWidth(kSidebarWidth);
  sidebar_->setFrameShape(QFrame::NoFrame);
  QPalette sidebarPalette = sidebar_->palette();
  sidebarPalette.setColor(QPalette::Base, QColor(0xf2, 0xf2, 0xf4));
  sidebar_->setPalette(sidebarPalette);
  row->addWidget(sidebar_);

  auto* scroll = new QScrollArea(this);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* detail = new QWidget(scroll);
  detail_ = new QVBoxLayout(detail);
  detail_->setContentsMargins(24, 20, 24, 20);
  scroll->setWidget(detail);
  scroll->viewport()->setAutoFillBackground(false);
  detail->setAutoFillBackground(false);
  row->addWidget(scroll, 1);

  connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // An empty selection stores General.
    Pane pane = item ? Pane(item->data(kPaneRole).toInt()) : Pane::general;
    (void)platform::Defaults::standard().set(
        SettingsPanes::kPaneKey, platform::Plist::string(SettingsPanes::info(pane).raw));
    choose(pane);
  });

  // The General row's badge follows the permissions and the daemon.
  auto& permissions = model_.permissions();
  for (auto changed :
       {&PermissionsModel::screenRecordingChanged, &PermissionsModel::accessibilityChanged}) {
    connect(&permissions, changed, this, [this] {
      updateAttention();
      renderPane();
    });
  }
  connect(&model_.server(), &ServerModel::runningChanged, this, [this] {
    updateAttention();
    renderPane();
  });
  auto redrawGeneral = [this] {
    if (pane_ == Pane::general) renderPane();
  };
  connect(&model_.general(), &GeneralModel::pausedChanged, this, redrawGeneral);
  connect(&model_.general(), &GeneralModel::launchAtLoginChanged, this, redrawGeneral);
  connect(&model_.general(), &GeneralModel::launchAtLoginErrorChanged, this, redrawGeneral);
  connect(&model_.server(), &ServerModel::versionChanged, this, redrawGeneral);
  auto redrawDevices = [this] {
    if (pane_ == Pane::devices || pane_ == Pane::general) renderPane();
  };
  connect(&model_.devices(), &DevicesModel::listChanged, this, redrawDevices);
  connect(&model_.devices(), &DevicesModel::errorChanged, this, redrawDevices);

  pane_ =
      SettingsPanes::current(platform::Defaults::standard().stringValue(SettingsPanes::kPaneKey));
  fillSidebar();
  updateAttention();
  renderPane();
}

void SettingsWindow::updateAttention() {
  const auto& permissions = model_.permissions();
  attention_->setVisible(SettingsPanes::needsAttention(Pane::general, permissions.screenRecording(),
                                                       permissions.accessibility(),
                                                       model_.server().running()));
}

void SettingsWindow::changeEvent(QEvent* event) {
  // Back in front: another part of the app may have stored a pane meanwhile.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) showStoredPane();
  QWidget::changeEvent(event);
}

void SettingsWindow::fillSidebar() {
  QSignalBlocker quiet(sidebar_);
  bool first = true;
  for (const auto& section : SettingsPanes::sections()) {
    if (!first) {
      auto* gap = new QListWidgetItem(sidebar_);
      gap->setFlags(Qt::NoItemFlags);
      gap->setSizeHint(QSize(kSidebarWidth, 10));
    }
    if (section.size() == 5) {
      auto* heading = new QListWidgetItem("Integrations", sidebar_);
      heading->setFlags(Qt::NoItemFlags);
      QFont font = heading->font();
      font.setPointSizeF(font.pointSizeF() * 0.85);
      font.setWeight(QFont::DemiBold);
      heading->setFont(font);
      heading->setForeground(QColor(0x86, 0x86, 0x8b));
    }
    first = false;
    for (Pane pane : section) {
      const auto& info = SettingsPanes::info(pane);
      auto* item = new QListWidgetItem(sidebar_);
      item->setData(kPaneRole, int(pane));
      auto* row = sidebarRow(info, pane == Pane::general ? &attention_ : nullptr, sidebar_);
      item->setSizeHint(QSize(kSidebarWidth, row->sizeHint().height() + 4));
      item->setData(Qt::AccessibleTextRole, QString(info.title));
      sidebar_->setItemWidget(item, row);
      if (pane == pane_) sidebar_->setCurrentItem(item);
    }
  }
}

void SettingsWindow::showStoredPane() {
  Pane stored =
      SettingsPanes::current(platform::Defaults::standard().stringValue(SettingsPanes::kPaneKey));
  if (stored == pane_) return;
  for (int i = 0; i < sidebar_->count(); ++i) {
    auto* item = sidebar_->item(i);
    if (item->flags() != Qt::NoItemFlags && Pane(item->data(kPaneRole).toInt()) == stored) {
      QSignalBlocker quiet(sidebar_);
      sidebar_->setCurrentItem(item);
    }
  }
  choose(stored);
}

std::string SettingsWindow::currentPane() const {
  return SettingsPanes::info(pane_).raw;
}

void SettingsWindow::choose(Pane pane) {
  if (pane == pane_ && paneWidget_) return;
  pane_ = pane;
  asked_.clear();
  renderPane();
}

void SettingsWindow::renderPane() {
  if (paneWidget_) {
    paneWidget_->hide();
    paneWidget_->setParent(nullptr);
    paneWidget_->deleteLater();
  }
  setWindowTitle(SettingsPanes::info(pane_).title);
  switch (pane_) {
    case Pane::general:
      paneWidget_ = generalPane();
      break;
    case Pane::devices:
      paneWidget_ = devicesPane();
      break;
    default:
      paneWidget_ = placeholderPane(pane_);
      break;
  }
  paneWidget_->setObjectName(qs(std::string("pane-") + SettingsPanes::info(pane_).raw));
  detail_->addWidget(paneWidget_);
  paneWidget_->show();
}

QWidget* SettingsWindow::generalPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  const auto& general = model_.general();
  const auto& permissions = model_.permissions();
  const auto& server = model_.server();
  auto status = SettingsPanes::generalStatus(
      general.paused(), server.running(), permissions.screenRecording(),
      permissions.accessibility(), !model_.devices().list().empty());
  auto* icon = new QLabel;
  icon->setPixmap(statusIcon(status));
  icon->setObjectName("statusIcon");
  column->addWidget(PaneHeader::make(status.title, status.detail, "Permissions", icon, pane));

  std::vector<QWidget*> rows;
  for (auto permission : kAllPermissions) {
    rows.push_back(new PermissionRow(model_.permissions(), permission, asked_, std::nullopt, pane));
  }
  column->addWidget(Sections::group("", rows, pane));
  column->addWidget(Sections::linkNote(
      std::string(
          "Take any of them back in System Settings \u203A Privacy & Security. <a href=\"") +
          SettingsPanes::kSetupGuide + "#permissions\">Show me how</a>",
      pane));

  std::vector<QWidget*> mac;
  mac.push_back(formRow("Remote access",
                        "Off pauses everything: your iPhone can't view or control this Mac.",
                        modelSwitch("remoteAccess", !general.paused(),
                                    [this](bool on) { model_.general().setPaused(!on); }),
                        pane));
  mac.push_back(formRow("Open at login", "So your iPhone can reach this Mac after a restart.",
                        modelSwitch("openAtLogin", general.launchAtLogin(),
                                    [this](bool on) { model_.general().setLaunchAtLogin(on); }),
                        pane));
  if (const auto& error = general.launchAtLoginError()) {
    auto* row = new QWidget(pane);
    row->setObjectName("loginError");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(IconLabel::warning(*error, row), 1);
    auto* open = new QPushButton("Login Items…", row);
    connect(open, &QPushButton::clicked, this, [this] {
      if (actions_.openLoginItems) actions_.openLoginItems();
    });
    line->addWidget(open, 0, Qt::AlignVCenter);
    mac.push_back(row);
  }
  auto* serverLine = new QWidget;
  auto* serverRow = new QHBoxLayout(serverLine);
  serverRow->setContentsMargins(0, 0, 0, 0);
  serverRow->setSpacing(10);
  auto* serverText =
      TextStyle::plainLabel(SettingsPanes::serverText(server.running(), server.version()));
  serverText->setObjectName("serverText");
  TextStyle::secondary(serverText);
  serverRow->addWidget(serverText);
  if (!server.running()) {
    auto* restart = new QPushButton("Restart");
    restart->setObjectName("restart");
    connect(restart, &QPushButton::clicked, this, [this] { model_.server().restart(); });
    serverRow->addWidget(restart);
  }
  mac.push_back(formRow("Server", "", serverLine, pane));
  column->addWidget(Sections::group("This Mac", mac, pane, 0));

  auto* open = new QPushButton("Open…");
  open->setObjectName("openAssistant");
  connect(open, &QPushButton::clicked, this, [this] {
    assistant_.setStep(Onboarding::Step::welcome);
    if (actions_.openWindow) actions_.openWindow("onboarding");
  });
  auto* guide = new QLabel(qs(std::string("<a href=\"") + SettingsPanes::kSetupGuide + "\">" +
                              SettingsPanes::kSetupGuideText + "</a>"));
  guide->setTextFormat(Qt::RichText);
  guide->setOpenExternalLinks(true);
  column->addWidget(Sections::group(
      "", {formRow("Setup assistant", "", open, pane), formRow("Setup guide", "", guide, pane)},
      pane, 0));
  column->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::devicesPane() {
  auto* pane = new QWidget;
  auto* column = new QVBoxLayout(pane);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(PaneHeader::make(
      "Devices", "The iPhones and iPads that can view and control this Mac, and what each may do.",
      "Paired devices", new IconTile("iphone", Colors::system("blue"), 54), pane));

  const auto& devices = model_.devices();
  bool running = model_.server().running();
  std::vector<QWidget*> rows;
  if (devices.list().empty()) {
    auto* none = TextStyle::plainLabel(SettingsPanes::noDevicesText(running), true, pane);
    none->setObjectName("noDevices");
    TextStyle::secondary(none);
    rows.push_back(none);
  }
  for (const auto& device : devices.list()) {
    DeviceRow::Options options;
    options.confirm = actions_.confirm;
    rows.push_back(new DeviceRow(model_.devices(), device, options, pane));
  }
  if (const auto& error = devices.error()) {
    auto* label = IconLabel::warning(*error, pane);
    label->setObjectName("deviceError");
    rows.push_back(label);
  }
  column->addWidget(Sections::group("", rows, pane, 0));
  column->addWidget(
      footer("Each device pairs with its own key. Terminal & Files is off until you "
             "turn it on for a device; revoking one makes it pair again.",
             pane));

  auto* pair = new QPushButton("Pair…");
  pair->setObjectName("pair");
  pair->setEnabled(running);
  connect(pair, &QPushButton::clicked, this, [this] {
    if (actions_.openWindow) actions_.openWindow("pair");
  });
  column->addWidget(
      Sections::group("",
                      {formRow("Pair an iPhone or iPad",
                               "Shows a code to scan with Tavlo on the device.", pair, pane)},
                      pane, 0));
  column->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::placeholderPane(Pane pane) {
  const auto& info = SettingsPanes::info(pane);
  auto* widget = new QWidget;
  auto* column = new QVBoxLayout(widget);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(PaneHeader::make(
      info.title, "", "", new IconTile(info.symbol, Colors::system(info.tint), 54), widget));
  column->addStretch(1);
  return widget;
}

}  // namespace tavlo
