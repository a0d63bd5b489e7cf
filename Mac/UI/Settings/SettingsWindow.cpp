/*
 * Builds the fixed-size window, then keeps its sidebar row, the stored preference and the pane
 * shown in step. A chosen row stores its pane and goes through choose to renderPane, which
 * discards the old pane widget and has makePane build another from the model and the actions. A
 * pane stored elsewhere comes in through showStoredPane, which moves the row with the list's
 * signal blocked, so nothing is written back. Model signals end in the same renderPane, so a pane
 * widget can be replaced at any redraw and no pointer to it should be kept.
 */
#include "Mac/UI/Settings/SettingsWindow.h"

#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QListWidget>
#include <QScrollArea>
#include <QTreeView>
#include <QVBoxLayout>
#include <stdexcept>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Settings/AboutPane.h"
#include "Mac/UI/Settings/ClaudePane.h"
#include "Mac/UI/Settings/DevicesPane.h"
#include "Mac/UI/Settings/GameModePane.h"
#include "Mac/UI/Settings/GeneralPane.h"
#include "Mac/UI/Settings/HomeAssistantPane.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "Mac/UI/Settings/MonitorsPane.h"
#include "Mac/UI/Settings/TerminalPane.h"
#include "Mac/Updates/Updates.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

using Pane = SettingsPanes::Pane;

constexpr int kWidth = 840;
constexpr int kHeight = 620;
constexpr int kSidebarWidth = 210;
// The item data role that holds a row's pane as an int. Gaps and the heading have no such data and
// would read as 0, which is General, so check an item's flags before trusting it.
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
  // Only a caller that passes `badgeOut` gets a badge. The row owns it, so the pointer handed back
  // is good for as long as the row lives.
  if (badgeOut) {
    auto* badge = new QLabel(row);
    *badgeOut = badge;
    badge->setObjectName("attention");
    badge->setPixmap(Symbols::image("exclamationmark.triangle.fill", Colors::warning(), 16));
    // The badge is only a picture, so this name is what a screen reader has to go by.
    badge->setAccessibleName("Needs attention");
    line->addWidget(badge);
  }
  return row;
}

// Qt's folder dialog over `parent`, letting the user pick several folders; none when cancelled.
std::optional<std::vector<std::string>> chooseFolders(QWidget* parent) {
  QFileDialog dialog(parent);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly);
  // Qt's folder mode takes one folder; its own dialog's views take several once they allow
  // it, which the desktops' native dialogs cannot be told to.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // The views are found by the object names Qt gives them inside its own dialog, so this has to
  // follow the option above. It also has to follow setFileMode, which sets the views to single
  // selection. If a name isn't found, that view is skipped and keeps taking one folder.
  for (auto* view : {static_cast<QAbstractItemView*>(dialog.findChild<QListView*>("listView")),
                     static_cast<QAbstractItemView*>(dialog.findChild<QTreeView*>("treeView"))}) {
    if (view) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
  }
  dialog.setDirectory(QDir::homePath());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  std::vector<std::string> chosen;
  for (const auto& file : dialog.selectedFiles()) chosen.push_back(file.toStdString());
  return chosen;
}

// The Monitors and Game Mode panes edit the draft they are given, else the shared one, made when
// one of them is first shown.
MonitorSettingsDraft& draftOr(MonitorSettingsDraft* given) {
  return given ? *given : MonitorSettingsDraft::shared();
}

}  // namespace

SettingsWindow::SettingsWindow(AppModel& model, Onboarding& assistant, Actions actions,
                               QWidget* parent)
    : QWidget(parent), model_(model), assistant_(assistant), actions_(std::move(actions)) {
  // The app's updater is made by the composition root, which this folder doesn't link.
  if (!actions_.updates) throw std::invalid_argument("the settings window needs an updater");
  // These defaults must be in place before the first renderPane below: makePane dereferences
  // `homeAssistant` and calls the functions without checking them.
  if (!actions_.homeAssistant) actions_.homeAssistant = &HomeAssistant::shared();
  if (!actions_.installedTerminals)
    actions_.installedTerminals = TerminalPaneModel::Installed::onThisMac;
  if (!actions_.betterDisplayInstalled)
    actions_.betterDisplayInstalled = MonitorsPaneModel::betterDisplayInstalled;
  if (!actions_.chooseFolders) actions_.chooseFolders = [this] { return chooseFolders(this); };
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
  // setWidget turns on the background of the widget it is given, so this comes after it. With both
  // backgrounds off, the window's white shows through.
  scroll->viewport()->setAutoFillBackground(false);
  detail->setAutoFillBackground(false);
  row->addWidget(scroll, 1);

  // Only a selection made outside fillSidebar and showStoredPane gets here, as those two block the
  // list's signal. That is why a stored value naming no pane survives until a row is chosen.
  connect(sidebar_, &QListWidget::currentItemChanged, this, [this](QListWidgetItem* item) {
    // An empty selection stores General.
    Pane pane = item ? Pane(item->data(kPaneRole).toInt()) : Pane::general;
    (void)platform::Defaults::standard().set(
        SettingsPanes::kPaneKey, platform::Plist::string(SettingsPanes::info(pane).raw));
    choose(pane);
  });

  followModel();

  // The order matters from here: fillSidebar selects the row of `pane_` and creates the badge, and
  // updateAttention uses `attention_`, which is null until then.
  pane_ =
      SettingsPanes::current(platform::Defaults::standard().stringValue(SettingsPanes::kPaneKey));
  fillSidebar();
  updateAttention();
  renderPane();
}

void SettingsWindow::followModel() {
  // The General row's badge follows the permissions and the daemon.
  auto& permissions = model_.permissions();
  for (auto changed :
       {&PermissionsModel::screenRecordingChanged, &PermissionsModel::accessibilityChanged}) {
    // Redraws whichever pane is shown, unlike the signals further down, which are held to the
    // panes they concern.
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
  connect(&model_.server(), &ServerModel::problemChanged, this, redrawGeneral);
  auto redrawDevices = [this] {
    // General is redrawn too because its header tells "Ready to pair" from "Tavlo is ready" by
    // whether there are devices.
    if (pane_ == Pane::devices || pane_ == Pane::general) renderPane();
  };
  connect(&model_.devices(), &DevicesModel::listChanged, this, redrawDevices);
  connect(&model_.devices(), &DevicesModel::errorChanged, this, redrawDevices);
  // qApp outlives this window; passing `this` as the context ends the connection when the window
  // is destroyed.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && isVisible()) rereadAutomation();
          });
}

void SettingsWindow::updateAttention() {
  const auto& permissions = model_.permissions();
  // Sets the badge from the model's present values and not from the signal that led here, so it
  // may be called at any time once fillSidebar has run.
  attention_->setVisible(SettingsPanes::needsAttention(Pane::general, permissions.screenRecording(),
                                                       permissions.accessibility(),
                                                       model_.server().running()));
}

void SettingsWindow::changeEvent(QEvent* event) {
  // Back in front: another part of the app may have stored a pane meanwhile.
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) showStoredPane();
  QWidget::changeEvent(event);
}

void SettingsWindow::rereadAutomation() {
  // The model's answer is not drawn here; `false` asks it to read the state without prompting the
  // user.
  if (pane_ == Pane::general) model_.permissions().refreshAutomation(false);
}

void SettingsWindow::fillSidebar() {
  // Without the blocker, selecting the row below would run the constructor's handler and write the
  // preference: a stored "Terminal", shown as General, would be overwritten with "general" just by
  // opening the window.
  QSignalBlocker quiet(sidebar_);
  bool first = true;
  for (const auto& section : SettingsPanes::sections()) {
    if (!first) {
      auto* gap = new QListWidgetItem(sidebar_);
      // With no flags the item can't be selected or reached by keyboard, and showStoredPane uses
      // the same mark to skip it.
      gap->setFlags(Qt::NoItemFlags);
      gap->setSizeHint(QSize(kSidebarWidth, 10));
    }
    // The size stands in for the section's identity: only the integrations count five. If
    // sections() gives them another number, this must change too or the heading is lost.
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
      // The list doesn't size an item from its widget, so the row's height is handed over, with 4
      // points to spare.
      item->setSizeHint(QSize(kSidebarWidth, row->sizeHint().height() + 4));
      // The title is drawn by the row widget and the item has no text of its own, so it is given
      // here for accessibility; the tests read it as well.
      item->setData(Qt::AccessibleTextRole, QString(info.title));
      sidebar_->setItemWidget(item, row);
      if (pane == pane_) sidebar_->setCurrentItem(item);
    }
  }
}

void SettingsWindow::showStoredPane() {
  Pane stored =
      SettingsPanes::current(platform::Defaults::standard().stringValue(SettingsPanes::kPaneKey));
  // Also the way out for an unknown value while General is shown: it maps to General, so nothing
  // is redrawn.
  if (stored == pane_) return;
  for (int i = 0; i < sidebar_->count(); ++i) {
    auto* item = sidebar_->item(i);
    if (item->flags() != Qt::NoItemFlags && Pane(item->data(kPaneRole).toInt()) == stored) {
      // Blocked so that the handler doesn't store the pane again, which would replace an unknown
      // value with "general". The handler's other half, choose, is therefore called by hand below.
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
  // Picking the pane already shown keeps its widget and whatever the user has typed in it.
  if (pane == pane_ && paneWidget_) return;
  pane_ = pane;
  // Cleared on a change of pane only. A redraw through renderPane keeps the set, so General still
  // knows what was asked for when a permission signal rebuilds it.
  asked_.clear();
  renderPane();
}

void SettingsWindow::renderPane() {
  if (paneWidget_) {
    // The old pane leaves the window at once, so a search by object name finds only the new one.
    // Its deletion waits for the event loop, because the redraw may come from a click on one of
    // its own buttons, whose handler is still running.
    paneWidget_->hide();
    paneWidget_->setParent(nullptr);
    paneWidget_->deleteLater();
  }
  setWindowTitle(SettingsPanes::info(pane_).title);
  paneWidget_ = makePane(pane_);
  paneWidget_->setObjectName(qs(std::string("pane-") + SettingsPanes::info(pane_).raw));
  detail_->addWidget(paneWidget_);
  paneWidget_->show();
}

QWidget* SettingsWindow::makePane(Pane pane) {
  // Each Pane value returns from its own case, and renderPane uses the result without a null
  // check, so a new pane must get its case here.
  switch (pane) {
    case Pane::general:
      return new GeneralPane(model_, assistant_, asked_,
                             {actions_.openWindow, actions_.openLoginItems});
    case Pane::devices:
      return new DevicesPane(model_, actions_.confirm, actions_.openWindow);
    case Pane::monitors:
      // Monitors and Game Mode go through the same draftOr, so both edit one draft and a change
      // made in one is there when the other is built.
      return new MonitorsPane(draftOr(actions_.monitorDraft), actions_.betterDisplayInstalled());
    case Pane::gameMode:
      return new GameModePane(draftOr(actions_.monitorDraft), actions_.homeAssistant);
    case Pane::terminal:
      return new TerminalPane(actions_.installedTerminals(), actions_.chooseFolders);
    case Pane::homeAssistant:
      return new HomeAssistantPane(*actions_.homeAssistant, {actions_.confirm, actions_.openUrl});
    case Pane::claude:
      return new ClaudePane(actions_.claude);
    case Pane::about:
      return new AboutPane(*actions_.updates);
  }
  return nullptr;
}

}  // namespace tavlo
