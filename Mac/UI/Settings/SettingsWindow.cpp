#include "Mac/UI/Settings/SettingsWindow.h"

#include <memory>
#include <variant>

#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "Mac/Core/AppBundle.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Terminal/HomePath.h"
#include "Mac/Terminal/ProjectFolders.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/AcknowledgementsView.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "Mac/Updates/Updates.h"
#include "platform/defaults/defaults.h"
#include "platform/dnssd/dnssd.h"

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

// The Home Assistant pane's Bonjour browse, held by a child of the pane: the pane's end stops it
// (the browser's thread ends here), and the answers it posts arrive as queued calls on this
// object, which Qt drops once the object is gone.
class BonjourBrowse : public QObject {
 public:
  using QObject::QObject;
  ~BonjourBrowse() override { browser.reset(); }
  std::unique_ptr<platform::dnssd::Browser> browser;
};

}  // namespace

SettingsWindow::SettingsWindow(AppModel& model, Onboarding& assistant, Actions actions,
                               QWidget* parent)
    : QWidget(parent), model_(model), assistant_(assistant), actions_(std::move(actions)) {
  if (!actions_.updates) actions_.updates = &Updates::shared();
  if (!actions_.homeAssistant) actions_.homeAssistant = &HomeAssistant::shared();
  if (!actions_.installedTerminals)
    actions_.installedTerminals = TerminalPaneModel::Installed::onThisMac;
  if (!actions_.betterDisplayInstalled)
    actions_.betterDisplayInstalled = MonitorsPaneModel::betterDisplayInstalled;
  if (!actions_.chooseFolders) {
    actions_.chooseFolders = [this]() -> std::optional<std::vector<std::string>> {
      QFileDialog dialog(this);
      dialog.setFileMode(QFileDialog::Directory);
      dialog.setOption(QFileDialog::ShowDirsOnly);
      // Qt's folder mode takes one folder; its own dialog's views take several once they allow
      // it, which the desktops' native dialogs cannot be told to.
      dialog.setOption(QFileDialog::DontUseNativeDialog);
      for (auto* view :
           {static_cast<QAbstractItemView*>(dialog.findChild<QListView*>("listView")),
            static_cast<QAbstractItemView*>(dialog.findChild<QTreeView*>("treeView"))}) {
        if (view) view->setSelectionMode(QAbstractItemView::ExtendedSelection);
      }
      dialog.setDirectory(QDir::homePath());
      if (dialog.exec() != QDialog::Accepted) return std::nullopt;
      std::vector<std::string> chosen;
      for (const auto& file : dialog.selectedFiles()) chosen.push_back(file.toStdString());
      return chosen;
    };
  }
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
  connect(&model_.server(), &ServerModel::problemChanged, this, redrawGeneral);
  auto redrawDevices = [this] {
    if (pane_ == Pane::devices || pane_ == Pane::general) renderPane();
  };
  connect(&model_.devices(), &DevicesModel::listChanged, this, redrawDevices);
  connect(&model_.devices(), &DevicesModel::errorChanged, this, redrawDevices);
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive && isVisible()) rereadAutomation();
          });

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

void SettingsWindow::rereadAutomation() {
  if (pane_ == Pane::general) model_.permissions().refreshAutomation(false);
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
    case Pane::monitors:
      paneWidget_ = monitorsPane();
      break;
    case Pane::gameMode:
      paneWidget_ = gameModePane();
      break;
    case Pane::terminal:
      paneWidget_ = terminalPane();
      break;
    case Pane::homeAssistant:
      paneWidget_ = homeAssistantPane();
      break;
    case Pane::claude:
      paneWidget_ = claudePane();
      break;
    case Pane::about:
      paneWidget_ = aboutPane();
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

  // Automation is only read when asked: each time the pane is shown, its row catches up without
  // asking the user.
  model_.permissions().refreshAutomation(false);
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
  mac.push_back(FormRows::row(
      "Remote access", "Off pauses everything: your iPhone can't view or control this Mac.",
      FormRows::toggle("remoteAccess", !general.paused(),
                       [this](bool on) { model_.general().setPaused(!on); }),
      pane));
  mac.push_back(
      FormRows::row("Open at login", "So your iPhone can reach this Mac after a restart.",
                    FormRows::toggle("openAtLogin", general.launchAtLogin(),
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
  auto* serverText = TextStyle::plainLabel(
      SettingsPanes::serverText(server.running(), server.version(), server.problem()));
  serverText->setObjectName("serverText");
  serverText->setWordWrap(true);
  TextStyle::secondary(serverText);
  serverRow->addWidget(serverText);
  if (!server.running()) {
    auto* restart = new QPushButton("Restart");
    restart->setObjectName("restart");
    connect(restart, &QPushButton::clicked, this, [this] { model_.server().restart(); });
    serverRow->addWidget(restart);
  }
  mac.push_back(FormRows::row("Server", "", serverLine, pane));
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
  column->addWidget(Sections::group("",
                                    {FormRows::row("Setup assistant", "", open, pane),
                                     FormRows::row("Setup guide", "", guide, pane)},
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
      FormRows::footer("Each device pairs with its own key. Terminal & Files is off until you "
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
                      {FormRows::row("Pair an iPhone or iPad",
                                     "Shows a code to scan with Tavlo on the device.", pair, pane)},
                      pane, 0));
  column->addStretch(1);
  return pane;
}

QWidget* SettingsWindow::terminalPane() {
  auto frame =
      PaneFrame::make("Terminal", "How the terminals you open from your iPhone run on this Mac.",
                      "apple.terminal.fill", "darkGray");
  QWidget* body = frame.body;

  auto* picker = new QComboBox;
  picker->setObjectName("backend");
  auto installed = actions_.installedTerminals();
  for (const auto& [backend, label] : TerminalPaneModel::options(installed)) {
    picker->addItem(qs(label), int(backend));
  }
  picker->setCurrentIndex(int(BackendChoice::chosen()));
  auto* backendFooter = FormRows::footer(TerminalPaneModel::footer(BackendChoice::effectiveFor(
                                             BackendChoice::chosen(), installed.asked())),
                                         body);
  backendFooter->setObjectName("terminalFooter");
  connect(picker, &QComboBox::currentIndexChanged, backendFooter,
          [backendFooter, asked = installed.asked()](int index) {
            auto backend = TerminalBackend(index);
            TerminalPaneModel::store(backend);
            backendFooter->setText(
                qs(TerminalPaneModel::footer(BackendChoice::effectiveFor(backend, asked))));
          });
  frame.bodyColumn->addWidget(
      Sections::group("", {FormRows::row("Terminals open in", "", picker, body)}, body, 0));
  frame.bodyColumn->addWidget(backendFooter);

  // The folders live in the pane while it is shown; every change stores the whole list.
  auto folders = std::make_shared<std::vector<std::string>>(projectFolders());
  auto* list = new QWidget(body);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  // The buttons' handlers keep `fill` alive; its own copy of itself is weak, or it would never go.
  auto fill = std::make_shared<std::function<void()>>();
  *fill = [this, list, listColumn, folders, weakFill = std::weak_ptr(fill)] {
    auto fill = weakFill.lock();
    if (!fill) return;
    Sections::clear(listColumn);
    std::vector<QWidget*> rows;
    std::string home = QDir::homePath().toStdString();
    for (const auto& path : *folders) {
      auto* row = new QWidget;
      row->setObjectName(qs("folder-" + path));
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      auto* icon = new QLabel(row);
      icon->setPixmap(Symbols::image("folder", QColor(0x86, 0x86, 0x8b), 18));
      line->addWidget(icon);
      line->addWidget(TextStyle::plainLabel(tildeHome(path, home), false, row), 1);
      auto* remove = new QToolButton(row);
      remove->setIcon(QIcon(Symbols::image("minus.circle", QColor(0x86, 0x86, 0x8b), 18)));
      remove->setAutoRaise(true);
      remove->setToolTip("Remove");
      remove->setAccessibleName("Remove");
      connect(remove, &QToolButton::clicked, this, [folders, path, fill] {
        TerminalPaneModel::remove(*folders, path);
        (*fill)();
      });
      line->addWidget(remove);
      rows.push_back(row);
    }
    auto* add = new QPushButton("Add Folder\u2026");
    add->setObjectName("addFolder");
    connect(add, &QPushButton::clicked, this, [this, folders, fill] {
      auto chosen = actions_.chooseFolders();
      if (!chosen) return;
      TerminalPaneModel::add(*folders, *chosen);
      (*fill)();
    });
    rows.push_back(add);
    listColumn->addWidget(Sections::group("Project folders", rows, list, 0));
  };
  (*fill)();
  frame.bodyColumn->addWidget(list);
  frame.bodyColumn->addWidget(FormRows::footer(
      "\"New Tab in Project\" on your iPhone lists the folders inside these, most recently "
      "changed first.",
      body));
  return frame.pane;
}

QWidget* SettingsWindow::homeAssistantPane() {
  using Model = HomeAssistantPaneModel;
  // The pane's state lives as long as the pane; the client is told of every change.
  struct State {
    std::string url;
    std::string token;
    bool busy = false;
    std::optional<std::string> error;
    std::vector<std::pair<std::string, std::string>> switches;
    std::optional<HomeAssistantConfig> config;
    // Each switch-list load; only the newest one's answer is taken.
    uint64_t loads = 0;
    // The addresses of the servers found over Bonjour, and the browse, started the first time the
    // setup form shows and kept while the pane lives.
    std::vector<std::string> found;
    BonjourBrowse* browse = nullptr;
    // The setup form's "Found" row and address field, while it shows.
    QPointer<QWidget> foundRow;
    QPointer<QLineEdit> address;
  };
  // What the pane leaves behind (its status poll, answers still on their way, widgets waiting to be
  // deleted) may outlive the client, and then does nothing.
  QPointer<HomeAssistant> client = actions_.homeAssistant;
  auto state = std::make_shared<State>();
  state->config = client->config();
  if (state->config) state->url = state->config->url;

  auto frame = PaneFrame::make(
      "Home Assistant",
      "Switches in Home Assistant that stay in step with this Mac's displays and Game Mode.",
      "house.fill", "cyan");
  QWidget* pane = frame.pane;
  QWidget* body = frame.body;
  QVBoxLayout* bodyColumn = frame.bodyColumn;
  QPointer<QWidget> alive(pane);

  // One button per found address, each putting its address in the field; the row shows only
  // while something is found.
  auto showFound = [state] {
    if (!state->foundRow) return;
    auto* buttons = state->foundRow->findChild<QWidget*>("haFound");
    for (auto* old : buttons->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) delete old;
    for (const auto& found : state->found) {
      auto* button = new QPushButton(qs(found), buttons);
      buttons->layout()->addWidget(button);
      connect(button, &QPushButton::clicked, button, [state, found] {
        if (state->address) state->address->setText(qs(found));
      });
    }
    state->foundRow->setVisible(!state->found.empty());
  };
  auto browse = [state, pane, showFound] {
    if (state->browse) return;
    state->browse = new BonjourBrowse(pane);
    auto* context = state->browse;
    // On the browser's thread: the addresses go over to the GUI thread.
    auto reply = [context, state, showFound](const auto& services) {
      auto addresses = Model::foundAddresses(services);
      auto show = [state, showFound, addresses] {
        state->found = addresses;
        showFound();
      };
      QMetaObject::invokeMethod(context, show, Qt::QueuedConnection);
    };
    auto started = platform::dnssd::browse(Model::kServiceType, reply);
    // Without the system's DNS-SD service nothing is found, and the row stays hidden.
    if (started.index() == 0) context->browser = std::move(std::get<0>(started));
  };

  // The widgets' handlers keep `render` alive; what `render` itself holds refers to it weakly, or
  // it would never go.
  auto render = std::make_shared<std::function<void()>>();
  std::weak_ptr<std::function<void()>> weakRender = render;
  auto loadSwitches = [client, state, alive, weakRender] {
    auto token = HomeAssistantConfig::token();
    if (!client || !state->config || !token) return;
    uint64_t load = ++state->loads;
    client->test(state->config->url, *token, [state, alive, weakRender, load](auto result) {
      if (!alive || load != state->loads) return;
      state->switches.clear();
      for (const auto& entity : result.switches)
        state->switches.push_back({entity.id, entity.name});
      if (auto render = weakRender.lock()) (*render)();
    });
  };
  auto keep = [client, state, alive](const std::optional<HomeAssistantConfig>& config,
                                     const std::optional<std::string>& token) {
    if (!client) return;
    client->reconfigure(config, token);
    state->config = config;
  };

  *render = [this, client, state, body, bodyColumn, alive, weakRender, loadSwitches, keep, browse,
             showFound] {
    auto render = weakRender.lock();
    if (!render) return;
    Sections::clear(bodyColumn);
    if (!state->config) {
      auto* address = new QLineEdit(qs(state->url));
      state->address = address;
      address->setObjectName("haAddress");
      address->setPlaceholderText(Model::kPlaceholder);
      address->setMinimumWidth(280);
      auto* token = new QLineEdit(qs(state->token));
      token->setObjectName("haToken");
      token->setEchoMode(QLineEdit::Password);
      token->setMinimumWidth(280);
      auto* page = new QPushButton("Create a token in Home Assistant\u2026");
      page->setObjectName("haTokenPage");
      page->setFlat(true);
      connect(page, &QPushButton::clicked, body, [this, state] {
        if (auto address = Model::tokenPage(state->url); address && actions_.openUrl) {
          actions_.openUrl(*address);
        }
      });
      auto* foundButtons = new QWidget;
      foundButtons->setObjectName("haFound");
      auto* foundLine = new QHBoxLayout(foundButtons);
      foundLine->setContentsMargins(0, 0, 0, 0);
      foundLine->setSpacing(6);
      state->foundRow = FormRows::row("Found", "", foundButtons, body);
      // The found servers sit in the address's cell, so that the cell closes up when none is.
      auto* addressCell = new QWidget;
      auto* addressLines = new QVBoxLayout(addressCell);
      addressLines->setContentsMargins(0, 0, 0, 0);
      addressLines->setSpacing(12);
      addressLines->addWidget(FormRows::row("Address", "", address, body));
      addressLines->addWidget(state->foundRow);
      bodyColumn->addWidget(Sections::group(
          "", {addressCell, FormRows::row("Long-lived access token", "", token, body), page}, body,
          0));
      showFound();
      browse();
      bodyColumn->addWidget(FormRows::footer(
          "In Home Assistant, open your profile \u203A Security \u203A Long-lived access tokens, "
          "create one for Tavlo and paste it here. It's kept in this Mac's Keychain. A user "
          "without admin rights is enough.",
          body));

      auto* actionsRow = new QWidget;
      auto* line = new QHBoxLayout(actionsRow);
      line->setContentsMargins(0, 0, 0, 0);
      if (state->error) {
        auto* error = IconLabel::warning(*state->error, actionsRow);
        error->setObjectName("haError");
        line->addWidget(error, 1);
      } else {
        line->addStretch(1);
      }
      auto* connectButton = new QPushButton("Connect", actionsRow);
      connectButton->setObjectName("haConnect");
      connectButton->setDefault(true);
      auto enable = [state, connectButton] {
        connectButton->setEnabled(Model::canConnect(state->busy, state->url, state->token));
      };
      enable();
      connect(address, &QLineEdit::textChanged, body, [state, enable](const QString& text) {
        state->url = text.toStdString();
        enable();
      });
      connect(token, &QLineEdit::textChanged, body, [state, enable](const QString& text) {
        state->token = text.toStdString();
        enable();
      });
      connect(connectButton, &QPushButton::clicked, body,
              [client, state, alive, render, loadSwitches, keep] {
                if (!client) return;
                state->busy = true;
                state->error.reset();
                (*render)();
                auto url = Model::address(state->url);
                auto token = Model::token(state->token);
                client->test(url, token,
                             [state, alive, render, loadSwitches, keep, url, token](auto result) {
                               if (!alive) return;
                               state->busy = false;
                               if (result.error) {
                                 state->error = result.error;
                               } else {
                                 keep(HomeAssistantConfig{url, std::nullopt, std::nullopt}, token);
                                 state->token.clear();
                                 state->switches.clear();
                                 for (const auto& entity : result.switches) {
                                   state->switches.push_back({entity.id, entity.name});
                                 }
                               }
                               (*render)();
                             });
              });
      if (state->busy) {
        auto* spinner = new QProgressBar(actionsRow);
        spinner->setRange(0, 0);
        spinner->setFixedSize(16, 16);
        spinner->setTextVisible(false);
        line->addWidget(spinner);
      }
      line->addWidget(connectButton);
      bodyColumn->addWidget(Sections::group("", {actionsRow}, body, 0));
      return;
    }

    auto* statusLine = new QWidget;
    auto* statusRow = new QHBoxLayout(statusLine);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    auto* dot = new QLabel(statusLine);
    auto* status = TextStyle::plainLabel("", false, statusLine);
    status->setObjectName("haStatus");
    statusRow->addWidget(dot);
    statusRow->addWidget(status);
    auto showStatus = [client, status, dot] {
      if (!client) return;
      status->setText(qs(Model::status(client->connected(), client->problem())));
      dot->setPixmap(Symbols::image(
          "circle.fill", client->connected() ? Colors::system("green") : Colors::warning(), 10));
    };
    showStatus();
    // The client announces no change, so its state is read again every 2 s.
    auto* poll = new QTimer(status);
    poll->setInterval(std::chrono::seconds(2));
    connect(poll, &QTimer::timeout, status, showStatus);
    poll->start();
    bodyColumn->addWidget(Sections::group(
        "",
        {FormRows::row("Status", "", statusLine, body),
         FormRows::row("Address", "", TextStyle::plainLabel(state->config->url), body)},
        body, 0));
    bodyColumn->addWidget(FormRows::footer(
        "The Mac connects to Home Assistant; Home Assistant never needs to reach the Mac.", body));

    auto picker = [&](const char* name, std::optional<std::string> HomeAssistantConfig::*field) {
      auto* box = new QComboBox;
      box->setObjectName(name);
      const auto& config = *state->config;
      for (const auto& option :
           Model::options(state->switches, config.displaysEntity, config.gameModeEntity)) {
        box->addItem(qs(option.label), option.id ? QVariant(qs(*option.id)) : QVariant());
        if (option.id == config.*field) box->setCurrentIndex(box->count() - 1);
      }
      connect(box, &QComboBox::activated, body, [state, box, field, keep](int index) {
        if (!state->config) return;
        auto chosen = box->itemData(index);
        auto config = *state->config;
        config.*field = chosen.isValid()
                            ? std::optional<std::string>(chosen.toString().toStdString())
                            : std::nullopt;
        keep(config, std::nullopt);
      });
      return box;
    };
    bodyColumn->addWidget(Sections::group(
        "Switches",
        {FormRows::row("Displays switch", "",
                       picker("haDisplays", &HomeAssistantConfig::displaysEntity), body),
         FormRows::row("Game Mode switch", "",
                       picker("haGameMode", &HomeAssistantConfig::gameModeEntity), body)},
        body, 0));
    bodyColumn->addWidget(FormRows::footer(
        "Input booleans that stay in step with the Mac both ways: turning one off sleeps the "
        "displays, and the Game Mode switch follows the console monitor. Put them on HomeKit and "
        "Siri can do it too.",
        body));
    auto* disconnect = new QPushButton("Disconnect\u2026");
    disconnect->setObjectName("haDisconnect");
    connect(disconnect, &QPushButton::clicked, body, [this, state, render, keep] {
      Confirmation question{Confirmation::Style::critical, "Disconnect Home Assistant?",
                            "Tavlo forgets the address and the token.", "Disconnect", true};
      bool confirmed =
          actions_.confirm ? actions_.confirm(question) : DeviceRow::askWithAlert(question, this);
      if (!confirmed) return;
      keep(std::nullopt, std::nullopt);
      state->switches.clear();
      state->token.clear();
      (*render)();
    });
    bodyColumn->addWidget(Sections::group("", {disconnect}, body, 0));
  };
  (*render)();
  loadSwitches();
  return pane;
}

QWidget* SettingsWindow::claudePane() {
  auto frame = PaneFrame::make("Claude Code",
                               "See on your iPhone's Home what each Claude Code session is doing: "
                               "working, waiting for you, or finished.",
                               "sparkles", "brown");
  QWidget* pane = frame.pane;
  auto* hooks = new ClaudeHooks(actions_.claude);
  hooks->setParent(pane);
  auto* list = new QWidget(frame.body);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  frame.bodyColumn->addWidget(list);
  frame.bodyColumn->addWidget(FormRows::footer(
      "Tavlo adds a hook to settings.json for prompts, notifications and stops; your other "
      "settings and hooks stay as they are, and the old file is kept as "
      "settings.json.tavlo-backup.",
      frame.body));

  auto sheet = std::make_shared<QPointer<QDialog>>();
  auto render = [this, hooks, list, listColumn, sheet] {
    Sections::clear(listColumn);
    std::vector<QWidget*> rows;
    if (hooks->folders().empty()) {
      auto* none = TextStyle::plainLabel(
          "Claude Code isn't set up on this Mac (no ~/.claude folder).", true);
      none->setObjectName("claudeEmpty");
      TextStyle::secondary(none);
      rows.push_back(none);
    }
    for (const auto& folder : hooks->folders()) {
      auto texts = ClaudeHooks::row(folder, hooks->home());
      auto* row = new QWidget;
      row->setObjectName(qs("claudeRow-" + folder.folder()));
      row->setEnabled(!hooks->busy());
      auto* line = new QHBoxLayout(row);
      line->setContentsMargins(0, 0, 0, 0);
      line->setSpacing(10);
      auto* icon = new QLabel(row);
      icon->setPixmap(Symbols::image(texts.symbol, Colors::system(texts.tint), 20));
      line->addWidget(icon);
      auto* words = new QVBoxLayout;
      words->setSpacing(2);
      auto* path = TextStyle::plainLabel(texts.path, false, row);
      path->setFont(QFont("monospace"));
      words->addWidget(path);
      auto* status = TextStyle::plainLabel(texts.status, false, row);
      TextStyle::subheadline(status);
      TextStyle::secondary(status);
      words->addWidget(status);
      line->addLayout(words, 1);
      for (const auto& title : texts.buttons) {
        auto* button = new QPushButton(qs(title), row);
        connect(button, &QPushButton::clicked, hooks, [hooks, title, folder] {
          if (title == "Disconnect") {
            hooks->change("remove", folder);
          } else if (title == "Update") {
            hooks->change("install", folder);
          } else {
            hooks->showPreview(folder);
          }
        });
        line->addWidget(button);
      }
      rows.push_back(row);
    }
    if (const auto& error = hooks->error()) {
      auto* label = IconLabel::warning(*error);
      label->setObjectName("claudeError");
      rows.push_back(label);
    }
    listColumn->addWidget(Sections::group("", rows, list, 0));

    // The confirmation before an install shows exactly while there is a preview.
    if (!hooks->preview() && *sheet) {
      (*sheet)->hide();
      (*sheet)->setParent(nullptr);
      (*sheet)->deleteLater();
      *sheet = nullptr;
    }
    if (hooks->preview() && !*sheet) {
      const auto& preview = *hooks->preview();
      auto* dialog = new QDialog(this);
      *sheet = dialog;
      auto* sheet = dialog;
      sheet->setObjectName("claudeSheet");
      sheet->setFixedWidth(520);
      auto* body = new QVBoxLayout(sheet);
      body->setContentsMargins(20, 20, 20, 20);
      body->setSpacing(14);
      body->addWidget(Sections::text("Add Tavlo to Claude Code?", 15, true, sheet));
      auto* where = TextStyle::plainLabel(
          "These hooks go into " + tildeHome(preview.folder.file, hooks->home()) + ":", true,
          sheet);
      TextStyle::secondary(where);
      body->addWidget(where);
      auto* adds = new QPlainTextEdit(qs(preview.adds), sheet);
      adds->setReadOnly(true);
      adds->setFixedHeight(220);
      adds->setFont(QFont("monospace"));
      body->addWidget(adds);
      auto* buttons = new QHBoxLayout;
      buttons->addStretch(1);
      auto* cancel = new QPushButton("Cancel", sheet);
      auto* add = new QPushButton("Add Hooks", sheet);
      add->setObjectName("addHooks");
      add->setDefault(true);
      buttons->addWidget(cancel);
      buttons->addWidget(add);
      body->addLayout(buttons);
      connect(cancel, &QPushButton::clicked, hooks, [hooks] { hooks->dismissPreview(); });
      connect(sheet, &QDialog::rejected, hooks, [hooks] {
        if (hooks->preview()) hooks->dismissPreview();
      });
      connect(add, &QPushButton::clicked, hooks,
              [hooks, folder = preview.folder] { hooks->change("install", folder); });
      sheet->open();
    }
    if (*sheet) {
      if (auto* add = (*sheet)->findChild<QPushButton*>("addHooks")) {
        add->setEnabled(!hooks->busy());
      }
    }
  };
  connect(hooks, &ClaudeHooks::changed, pane, render);
  render();
  hooks->reload();
  return pane;
}

QWidget* SettingsWindow::aboutPane() {
  auto* pane = new QWidget;
  auto* stack = new QVBoxLayout(pane);
  stack->setContentsMargins(0, 0, 0, 0);
  auto* icon = new QLabel;
  icon->setPixmap(MenuBarImages::appIcon(64));
  auto bundle = AppBundle::path();
  auto frame = PaneFrame::make(
      "Tavlo for Mac",
      AboutPaneModel::subtitle(AboutPaneModel::version(
          bundle ? std::optional<std::string>(*bundle + "/Contents/Info.plist") : std::nullopt)),
      icon);
  QWidget* form = frame.pane;
  QWidget* body = frame.body;

  Updates& updates = *actions_.updates;
  auto* check = new QPushButton("Check Now\u2026");
  check->setObjectName("checkNow");
  check->setEnabled(updates.canCheck());
  connect(&updates, &Updates::canCheckChanged, check,
          [check, &updates] { check->setEnabled(updates.canCheck()); });
  connect(check, &QPushButton::clicked, this, [this, &updates] {
    activateWindow();
    updates.checkNow();
  });
  auto* automaticInstalls =
      FormRows::toggle("automaticInstalls", updates.installsAutomatically(),
                       [&updates](bool on) { updates.setInstallsAutomatically(on); });
  automaticInstalls->setEnabled(updates.automatic());
  auto* automaticChecks = FormRows::toggle("automaticChecks", updates.automatic(),
                                           [&updates](bool on) { updates.setAutomatic(on); });
  auto follow = [&updates, automaticChecks, automaticInstalls] {
    automaticChecks->setChecked(updates.automatic());
    automaticInstalls->setChecked(updates.installsAutomatically());
    automaticInstalls->setEnabled(updates.automatic());
  };
  connect(&updates, &Updates::automaticChanged, automaticChecks, follow);
  connect(&updates, &Updates::installsAutomaticallyChanged, automaticInstalls, follow);
  frame.bodyColumn->addWidget(
      Sections::group("",
                      {FormRows::row("Updates", "", check, body),
                       FormRows::row("Check for updates automatically", "", automaticChecks, body),
                       FormRows::row("Install updates automatically",
                                     "When no iPhone has used Tavlo for a couple of minutes.",
                                     automaticInstalls, body)},
                      body, 0));

  auto link = [body](const char* text, const char* url) {
    auto* label = new QLabel(qs(std::string("<a href=\"") + url + "\">" + text + "</a>"), body);
    label->setTextFormat(Qt::RichText);
    label->setOpenExternalLinks(true);
    return static_cast<QWidget*>(label);
  };
  frame.bodyColumn->addWidget(Sections::group(
      "",
      {link("Setup Guide", AboutPaneModel::kSetupGuide), link("Support", AboutPaneModel::kSupport),
       link("Privacy Policy", AboutPaneModel::kPrivacy),
       link("tavlo.app", AboutPaneModel::kWebSite)},
      body, 0));

  auto* open = new QPushButton("Acknowledgements");
  open->setObjectName("acknowledgements");
  frame.bodyColumn->addWidget(Sections::group("", {open}, body, 0));
  stack->addWidget(form);

  // The acknowledgements open inside the pane, in place of the form.
  auto* list = new QWidget(pane);
  auto* listColumn = new QVBoxLayout(list);
  listColumn->setContentsMargins(0, 0, 0, 0);
  auto* back = new QPushButton("\u2039 About", list);
  back->setObjectName("aboutBack");
  back->setFlat(true);
  listColumn->addWidget(back, 0, Qt::AlignLeft);
  listColumn->addWidget(new AcknowledgementsView(Acknowledgement::all(), list), 1);
  list->hide();
  stack->addWidget(list);
  connect(open, &QPushButton::clicked, pane, [form, list] {
    form->hide();
    list->show();
  });
  connect(back, &QPushButton::clicked, pane, [form, list] {
    list->hide();
    form->show();
  });
  return pane;
}

}  // namespace tavlo
