/*
 * Builds the General pane in one pass: the constructor stacks the header, the permissions, the
 * Mac's switches and the setup rows in a column, in the order of its calls. The helpers read the
 * app model while they build and return a finished widget; the switches and buttons then write
 * straight to the model or call one of the actions. No helper runs a second time, so the switches,
 * the login error and the server line show the model as it was at construction.
 */
#include "Mac/UI/Settings/GeneralPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "Mac/UI/Settings/SettingsPanes.h"

namespace tavlo {
namespace {

// The application's icon with the status symbol on its bottom-trailing corner.
QPixmap statusIcon(const SettingsPanes::GeneralStatus& status) {
  // Drawn at two pixels to the point: 70 by 68 points become a pixmap of 140 by 136 pixels, while
  // the coordinates below stay in points.
  qreal ratio = 2;
  QPixmap picture(QSize(70, 68) * ratio);
  picture.setDevicePixelRatio(ratio);
  // A new pixmap's content is undefined, so it has to be cleared before the parts that the icon
  // doesn't cover can show through.
  picture.fill(Qt::transparent);
  QPainter painter(&picture);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.drawPixmap(QRect(0, 0, 64, 64), MenuBarImages::appIcon(64));
  painter.setBrush(Qt::white);
  painter.setPen(Qt::NoPen);
  // The white disc spans 44 to 70 across and 42 to 68 down, ending exactly at the pixmap's edges
  // and reaching 6 points right of and 4 below the 64-point icon. The symbol is inset by 2 points
  // on each side, which leaves a white ring around it. A change of one size has to be carried
  // through to the others.
  painter.drawEllipse(QRectF(44, 42, 26, 26));
  Symbols::paint(painter, status.symbol, QRectF(46, 44, 22, 22), Colors::system(status.tint));
  return picture;
}

}  // namespace

GeneralPane::GeneralPane(AppModel& model, Onboarding& assistant, std::set<Permission>& asked,
                         Actions actions, QWidget* parent)
    : QWidget(parent), model_(model), assistant_(assistant), actions_(std::move(actions)) {
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(18);
  column->addWidget(header());
  column->addWidget(permissions(asked));
  column->addWidget(Sections::linkNote(
      std::string(
          "Take any of them back in System Settings \u203A Privacy & Security. <a href=\"") +
          SettingsPanes::kSetupGuide + "#permissions\">Show me how</a>",
      this));
  column->addWidget(thisMac());
  column->addWidget(setup());
  // Takes up the spare height, so the groups stay together at the top of a tall window.
  column->addStretch(1);
}

QWidget* GeneralPane::header() {
  const auto& permissions = model_.permissions();
  // The Automation permission isn't among these inputs, so it doesn't matter that the header is
  // built before permissions() refreshes it.
  auto status = SettingsPanes::generalStatus(
      model_.general().paused(), model_.server().running(), permissions.screenRecording(),
      permissions.accessibility(), !model_.devices().list().empty());
  auto* icon = new QLabel;
  icon->setPixmap(statusIcon(status));
  icon->setObjectName("statusIcon");
  return PaneHeader::make(status.title, status.detail, "Permissions", icon, this);
}

QWidget* GeneralPane::permissions(std::set<Permission>& asked) {
  // Automation is only read when asked: each time the pane is shown, its row catches up without
  // asking the user.
  model_.permissions().refreshAutomation(false);
  // The rows share the caller's set of asked permissions; the pane keeps no copy of it.
  std::vector<QWidget*> rows;
  for (auto permission : kAllPermissions) {
    rows.push_back(new PermissionRow(model_.permissions(), permission, asked, std::nullopt, this));
  }
  return Sections::group("", rows, this);
}

QWidget* GeneralPane::thisMac() {
  const auto& general = model_.general();
  std::vector<QWidget*> mac;
  // The switch is the reverse of the model's flag: it is on while the model isn't paused, and
  // turning it off calls setPaused(true).
  mac.push_back(FormRows::row(
      "Remote access", "Off pauses everything: your iPhone can't view or control this Mac.",
      FormRows::toggle("remoteAccess", !general.paused(),
                       [this](bool on) { model_.general().setPaused(!on); }),
      this));
  // Drawn from what the model holds, not from the last click. A refused change leaves
  // launchAtLogin() as it was and sets the error, so the next drawing shows the switch back in its
  // old position with the reason below it.
  mac.push_back(
      FormRows::row("Open at login", "So your iPhone can reach this Mac after a restart.",
                    FormRows::toggle("openAtLogin", general.launchAtLogin(),
                                     [this](bool on) { model_.general().setLaunchAtLogin(on); }),
                    this));
  // The row exists only while there is an error to tell.
  if (const auto& error = general.launchAtLoginError()) {
    auto* row = new QWidget(this);
    row->setObjectName("loginError");
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->addWidget(IconLabel::warning(*error, row), 1);
    auto* open = new QPushButton("Login Items…", row);
    connect(open, &QPushButton::clicked, this, [this] {
      // The action may be left unset, and calling an empty std::function throws.
      if (actions_.openLoginItems) actions_.openLoginItems();
    });
    line->addWidget(open, 0, Qt::AlignVCenter);
    mac.push_back(row);
  }
  mac.push_back(FormRows::row("Server", "", serverLine(), this));
  return Sections::group("This Mac", mac, this, 0);
}

QWidget* GeneralPane::serverLine() {
  const auto& server = model_.server();
  auto* serverLine = new QWidget;
  auto* serverRow = new QHBoxLayout(serverLine);
  serverRow->setContentsMargins(0, 0, 0, 0);
  serverRow->setSpacing(10);
  // The text joins state and reason: with the server down and a problem known, it reads "Not
  // running: " followed by the problem.
  auto* serverText = TextStyle::plainLabel(
      SettingsPanes::serverText(server.running(), server.version(), server.problem()));
  serverText->setObjectName("serverText");
  // A problem's text can be long; wrapping keeps it from widening the pane.
  serverText->setWordWrap(true);
  TextStyle::secondary(serverText);
  serverRow->addWidget(serverText);
  // A running server gets no button, so it can't be restarted from here.
  if (!server.running()) {
    auto* restart = new QPushButton("Restart");
    restart->setObjectName("restart");
    connect(restart, &QPushButton::clicked, this, [this] { model_.server().restart(); });
    serverRow->addWidget(restart);
  }
  return serverLine;
}

QWidget* GeneralPane::setup() {
  auto* open = new QPushButton("Open…");
  open->setObjectName("openAssistant");
  connect(open, &QPushButton::clicked, this, [this] {
    // The step is set before the window opens, so an assistant that was left at its last step
    // starts again from the welcome.
    assistant_.setStep(Onboarding::Step::welcome);
    if (actions_.openWindow) actions_.openWindow("onboarding");
  });
  auto* guide =
      new QLabel(QString::fromStdString(std::string("<a href=\"") + SettingsPanes::kSetupGuide +
                                        "\">" + SettingsPanes::kSetupGuideText + "</a>"));
  guide->setTextFormat(Qt::RichText);
  // Without this a click would merely emit linkActivated, which nothing here listens to.
  guide->setOpenExternalLinks(true);
  return Sections::group("",
                         {FormRows::row("Setup assistant", "", open, this),
                          FormRows::row("Setup guide", "", guide, this)},
                         this, 0);
}

}  // namespace tavlo
