/*
 * Draws the setup assistant: one page at a time above a fixed footer with the back and primary
 * buttons and the step dots. Buttons don't switch pages themselves; they change the flow's step,
 * whose signal makes renderPage build the new page from scratch. Changes in the permissions, the
 * server, the devices, the login item or the report rebuild the current page only where it shows
 * them, and refresh the footer. Whatever has to survive a rebuild is therefore kept in the flow,
 * the models or the window, not in a page's widgets.
 */
#include "Mac/UI/Onboarding/OnboardingWindow.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Onboarding/OnboardingPages.h"
#include "Mac/UI/Pairing/PairingPanel.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

using Step = Onboarding::Step;

constexpr int kWidth = 580;
constexpr int kHeight = 640;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// The row of dots under the page: the current one dark, the others faint.
class StepDots : public QWidget {
 public:
  StepDots(QWidget* parent) : QWidget(parent) {
    setObjectName("dots");
    // Dots of 6 with gaps of 7: 5 * 6 + 4 * 7 = 58 wide. paintEvent steps by 13, which is dot plus
    // gap, so the last dot runs from 52 to 58. Changing either size means changing both places.
    setFixedSize(Onboarding::kStepCount * 6 + (Onboarding::kStepCount - 1) * 7, 6);
  }
  void setStep(Step step) {
    step_ = step;
    setAccessibleName(qs(OnboardingPages::dotsLabel(step)));
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    for (int i = 0; i < Onboarding::kStepCount; ++i) {
      painter.setBrush(i == int(step_) ? QColor(0x1d, 0x1d, 0x1f) : QColor(0, 0, 0, 45));
      painter.drawEllipse(QRectF(i * 13, 0, 6, 6));
    }
  }

 private:
  Step step_ = Step::welcome;
};

QLabel* symbolImage(const std::string& name, const QColor& colour, int size, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(Symbols::image(name, colour, size));
  label->setFixedSize(size, size);
  return label;
}

// The pages cast this widget's layout back to QVBoxLayout to add stretches and aligned items, so
// the layout has to stay of that type.
QWidget* column(QWidget* parent, int spacing, Qt::Alignment alignment = {}) {
  auto* widget = new QWidget(parent);
  auto* layout = new QVBoxLayout(widget);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(spacing);
  layout->setAlignment(alignment);
  return widget;
}

// A tile, a medium title and a grey detail beside it.
QWidget* featureRow(const std::string& symbol, const QColor& tint, const std::string& title,
                    const std::string& detail, QWidget* parent) {
  auto* row = new QWidget(parent);
  // integrationsPage casts this layout to QHBoxLayout and appends a button or check mark to it.
  // The texts take the stretch, which pushes such additions to the right edge.
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(12);
  line->addWidget(new IconTile(symbol, tint, 28, row), 0, Qt::AlignVCenter);
  auto* texts = column(row, 2);
  auto* name = TextStyle::plainLabel(title, false, texts);
  TextStyle::medium(name);
  texts->layout()->addWidget(name);
  auto* below = TextStyle::plainLabel(detail, true, texts);
  TextStyle::subheadline(below);
  TextStyle::secondary(below);
  texts->layout()->addWidget(below);
  line->addWidget(texts, 1);
  row->setAccessibleName(qs(title + ". " + detail));
  return row;
}

QPushButton* smallButton(const std::string& title, QWidget* parent) {
  auto* button = new QPushButton(qs(title), parent);
  QFont font = button->font();
  // Scales the font the button already has, so a 13 point font becomes 11.7.
  font.setPointSizeF(font.pointSizeF() * 0.9);
  button->setFont(font);
  return button;
}

}  // namespace

OnboardingWindow::OnboardingWindow(Onboarding& flow, AppModel& model, PairingModel& pairing,
                                   Actions actions, QWidget* parent)
    : QWidget(parent), flow_(flow), model_(model), pairing_(pairing), actions_(std::move(actions)) {
  setWindowTitle("Set Up Tavlo");
  setFixedSize(kWidth, kHeight);
  // The pages are drawn on white whatever the system's window colour is. Filling has to be
  // switched on too, because a widget inside a parent does not paint its Window colour by itself.
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, Qt::white);
  setPalette(palette);
  setAutoFillBackground(true);

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->setSpacing(0);
  auto* area = new QWidget(this);
  // Holds one page at a time; renderPage swaps it. There is no bottom margin, so a page reaches
  // down to the divider.
  pageArea_ = new QVBoxLayout(area);
  pageArea_->setContentsMargins(40, 40, 40, 0);
  outer->addWidget(area, 1);
  auto* divider = Sections::divider(this);
  divider->setObjectName("footerDivider");
  outer->addWidget(divider);

  auto* footer = new QWidget(this);
  // The buttons and the dots share one grid cell. In a common row the dots would shift with the
  // width of the primary button's title and when "Back" is hidden; this way they stay in the
  // middle.
  auto* overlay = new QGridLayout(footer);
  overlay->setContentsMargins(20, 14, 20, 14);
  auto* buttons = new QHBoxLayout;
  back_ = new QPushButton("Back", footer);
  back_->setObjectName("back");
  primary_ = new QPushButton(footer);
  primary_->setObjectName("primary");
  buttons->addWidget(back_);
  buttons->addStretch(1);
  buttons->addWidget(primary_);
  dots_ = new StepDots(footer);
  overlay->addLayout(buttons, 0, 0);
  overlay->addWidget(dots_, 0, 0, Qt::AlignCenter);
  outer->addWidget(footer);

  connect(back_, &QPushButton::clicked, this, [this] { flow_.back(); });
  // On the last page there is no next step, so the click finishes the flow and closes the window.
  // finish leaves the step in memory alone, so no redraw comes between.
  connect(primary_, &QPushButton::clicked, this, [this] {
    if (flow_.step() != Step::done) {
      flow_.next();
      return;
    }
    flow_.finish();
    close();
  });

  connect(&flow_, &Onboarding::stepChanged, this, [this] { renderPage(true); });
  // Makes a handler that rebuilds the page if one of the given steps is showing. The steps are
  // copied into a vector because the array behind an initializer_list is gone once this call
  // returns. The footer is refreshed for every step, since its button depends on the permissions
  // and devices too.
  auto redrawOn = [this](std::initializer_list<Step> list) {
    return [this, steps = std::vector<Step>(list)] {
      for (Step step : steps) {
        if (flow_.step() == step) renderPage(false);
      }
      renderFooter();
    };
  };
  auto& permissions = model_.permissions();
  for (auto changed :
       {&PermissionsModel::screenRecordingChanged, &PermissionsModel::accessibilityChanged}) {
    // The permissions page is not rebuilt for this; there the footer is what changes, from "Skip
    // for Now" to "Continue" once both are granted.
    connect(&permissions, changed, this, redrawOn({Step::done}));
  }
  // The integrations page words its waiting text by the server's state, and the pair page swaps
  // between the pairing panel and the restart button.
  connect(&model_.server(), &ServerModel::runningChanged, this,
          redrawOn({Step::integrations, Step::pair}));
  connect(&model_.general(), &GeneralModel::launchAtLoginChanged, this, redrawOn({Step::done}));
  connect(&model_.general(), &GeneralModel::launchAtLoginErrorChanged, this,
          redrawOn({Step::done}));
  connect(&flow_, &Onboarding::capabilitiesChanged, this, redrawOn({Step::integrations}));
  connect(&flow_, &Onboarding::loadingCapabilitiesChanged, this, redrawOn({Step::integrations}));

  // Taken before the connection is made, so the first change is compared with the list as it was
  // when the window was built.
  deviceCount_ = model_.devices().list().size();
  connect(&model_.devices(), &DevicesModel::listChanged, this, [this, redrawOn] {
    std::size_t before = deviceCount_;
    // The new count is stored before anything reacts to it. When the first device pairs on the
    // pair page, the footer turns from "Pair Later" to "Continue", then the flow is told 0 and 1
    // and plans the move to the last page. The pair page itself isn't rebuilt, so its panel stays
    // during the wait.
    deviceCount_ = model_.devices().list().size();
    redrawOn({Step::done})();
    flow_.devicesChanged(before, deviceCount_);
  });
  // Granting a permission or installing something happens in other apps, so coming back to this
  // one is the moment to look again.
  connect(qApp, &QGuiApplication::applicationStateChanged, this,
          [this](Qt::ApplicationState state) {
            if (state == Qt::ApplicationActive) appBecameActive();
          });
  // No stepChanged comes for the step the flow already has, so the first page is drawn by hand. It
  // counts as entering, which starts the report when the saved step is the integrations page.
  renderPage(true);
}

void OnboardingWindow::appBecameActive() {
  model_.permissions().refreshAutomation(false);
  // A report already shown stays on the page while the new one is fetched, because the flow keeps
  // the old one until another decodes.
  if (flow_.step() == Step::integrations) flow_.loadCapabilities();
}

void OnboardingWindow::renderFooter() {
  // Reads everything afresh from the flow and the models, so it may be called at any time and
  // needs no word of what changed. The footer's widgets are made once in the constructor and only
  // updated here.
  Step step = flow_.step();
  auto footer = OnboardingPages::footer(step, model_.permissions().screenRecording(),
                                        model_.permissions().accessibility(),
                                        !model_.devices().list().empty());
  back_->setVisible(footer.back);
  primary_->setText(qs(footer.primary));
  primary_->setDefault(footer.primaryIsDefault);
  primary_->setAutoDefault(footer.primaryIsDefault);
  // The cast holds because the constructor puts a StepDots there, a type known in this file alone.
  static_cast<StepDots*>(dots_)->setStep(step);
}

// `entering` is true when the step was just reached and false for a redraw in place. Only entering
// asks for fresh data: a redraw that did so would loop, since the answer itself triggers a redraw.
void OnboardingWindow::renderPage(bool entering) {
  if (page_) {
    // Out of the window at once, so nothing finds the old page; deleted once its events ran.
    page_->hide();
    page_->setParent(nullptr);
    // The page can be replaced from inside one of its own buttons: "Pair…" on the last page calls
    // setStep, which leads here while that button's click is still being handled. Deleting the
    // page at once would destroy the button under its own signal.
    page_->deleteLater();
  }
  switch (flow_.step()) {
    case Step::welcome:
      page_ = welcomePage();
      break;
    case Step::permissions:
      page_ = permissionsPage();
      break;
    case Step::integrations:
      page_ = integrationsPage();
      break;
    case Step::pair:
      page_ = pairPage();
      break;
    case Step::done:
      page_ = donePage();
      break;
  }
  // Gives names such as "page-welcome" or "page-pair", by which the current page can be found.
  page_->setObjectName(qs("page-" + std::string(Onboarding::nameOf(flow_.step()))));
  // Adding the page to the layout also moves it from the window to the page area as its parent. It
  // has to be shown explicitly, as Qt leaves a child added to a visible parent hidden.
  pageArea_->addWidget(page_);
  page_->show();
  renderFooter();
  // Last, since they may redraw the page at once.
  if (entering && flow_.step() == Step::permissions) model_.permissions().refreshAutomation(false);
  // Each time the page comes in: what the Mac offers may have changed since.
  if (entering && flow_.step() == Step::integrations) flow_.loadCapabilities();
}

// Fixed text and pictures with no model behind them, so no signal needs to redraw this page.
QWidget* OnboardingWindow::welcomePage() {
  auto* page = column(this, 24, Qt::AlignTop);
  auto* layout = static_cast<QVBoxLayout*>(page->layout());
  auto* icon = new QLabel(page);
  icon->setPixmap(MenuBarImages::appIcon(104));
  icon->setFixedSize(104, 104);
  layout->addWidget(icon, 0, Qt::AlignHCenter);
  auto* titles = column(page, 6);
  auto* title = Sections::text("Welcome to Tavlo", 26, true, titles);
  title->setAlignment(Qt::AlignCenter);
  titles->layout()->addWidget(title);
  auto* subtitle = Sections::text("Your iPhone becomes a remote for this Mac.", 15, false, titles);
  TextStyle::secondary(subtitle);
  subtitle->setAlignment(Qt::AlignCenter);
  titles->layout()->addWidget(subtitle);
  layout->addWidget(titles);
  layout->addWidget(Sections::group(
      "",
      {featureRow("display", Colors::system("blue"), "See it",
                  "The screen and its windows, live, with stats and notifications.", page),
       featureRow("cursorarrow.rays", Colors::system("indigo"), "Control it",
                  "Trackpad and keyboard, apps, sound, displays and power.", page),
       featureRow("lock.fill", Colors::system("green"), "Only yours",
                  "Each device pairs with its own key, and sensitive actions ask for Face ID.",
                  page)},
      page));
  auto* note = TextStyle::plainLabel(
      "Setup takes about two minutes. Keep your iPhone or iPad nearby.", true, page);
  TextStyle::subheadline(note);
  TextStyle::secondary(note);
  note->setAlignment(Qt::AlignCenter);
  layout->addWidget(note);
  layout->addStretch(1);
  return page;
}

QWidget* OnboardingWindow::permissionsPage() {
  auto* page = column(this, 18, Qt::AlignTop);
  auto* layout = static_cast<QVBoxLayout*>(page->layout());
  layout->addWidget(Sections::header(
      "Allow Tavlo on this Mac",
      "macOS keeps your screen and input private until you say otherwise. Two permissions are "
      "needed; the others you can skip.",
      page));
  // Makes one row per permission, in the order given. The raw pointers are fine, since the page is
  // the rows' parent. The set of permissions asked for lives in the flow and outlasts the page,
  // which is rebuilt when the user comes back to this step.
  auto rows = [&](std::initializer_list<Permission> permissions) {
    std::vector<QWidget*> out;
    for (auto permission : permissions) {
      out.push_back(
          new PermissionRow(model_.permissions(), permission, flow_.asked(), std::nullopt, page));
    }
    return out;
  };
  layout->addWidget(Sections::group(
      "Needed", rows({Permission::screenRecording, Permission::accessibility}), page));
  layout->addWidget(Sections::group(
      "Optional", rows({Permission::fullDiskAccess, Permission::automation}), page));
  auto* notes = column(page, 6);
  notes->layout()->setContentsMargins(4, 0, 4, 0);
  notes->layout()->addWidget(Sections::linkNote(
      "If macOS asks whether Tavlo may accept incoming network connections, choose Allow: "
      "that's how your iPhone connects.",
      notes));
  notes->layout()->addWidget(
      Sections::linkNote(std::string("Stuck? <a href=\"") + OnboardingPages::kSetupGuide +
                             "#permissions\">The setup guide</a> shows each step with pictures.",
                         notes));
  layout->addWidget(notes);
  layout->addStretch(1);
  return page;
}

// Has two forms: a waiting line until the first report is in, then the feature rows. Both
// capability signals rebuild it, so the switch needs no code of its own, and a later failed
// request keeps the rows.
QWidget* OnboardingWindow::integrationsPage() {
  auto* page = column(this, 18, Qt::AlignTop);
  auto* layout = static_cast<QVBoxLayout*>(page->layout());
  layout->addWidget(Sections::header(
      "What Tavlo found",
      "Your iPhone shows only what this Mac has. Change any of it later in Settings.", page));
  const auto& caps = flow_.capabilities();
  if (!caps) {
    auto* line = new QWidget(page);
    auto* row = new QHBoxLayout(line);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* spinner = new QProgressBar(line);
    // An empty range makes Qt show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setFixedSize(16, 16);
    spinner->setTextVisible(false);
    row->addWidget(spinner);
    auto* text = TextStyle::plainLabel(
        OnboardingPages::lookingAround(flow_.loadingCapabilities(), model_.server().running()),
        true, line);
    text->setObjectName("looking");
    TextStyle::secondary(text);
    row->addWidget(text, 1);
    layout->addWidget(line);
    layout->addStretch(1);
    return page;
  }

  // Puts a button or a check mark at the end of a feature row. The button goes first: a found row
  // with a pane shows "Change…", and the check mark is for found rows with nothing to press, such
  // as the developer tools. A missing row without pane or link ends bare.
  auto makeRow = [this, page](const OnboardingPages::Integration& item) {
    auto* row =
        featureRow(item.symbol, item.found ? Colors::system(item.tint) : Colors::system("gray"),
                   item.title, item.detail, page);
    row->setObjectName(qs("integration-" + item.symbol));
    auto* line = static_cast<QHBoxLayout*>(row->layout());
    line->addSpacing(8);
    if (auto title = item.buttonTitle(); !title.empty()) {
      auto* button = smallButton(title, row);
      // The item is copied into the handler, because the list it comes from is gone by the time
      // anyone clicks.
      connect(button, &QPushButton::clicked, this, [this, item] {
        if (item.link) {
          // Actions are optional callbacks; calling an empty std::function would throw, hence the
          // test here and below.
          if (actions_.openUrl) actions_.openUrl(*item.link);
        } else if (item.pane) {
          (void)platform::Defaults::standard().set("settingsPane",
                                                   platform::Plist::string(*item.pane));
          // The pane was saved first, so the preference is in place when the setup window is asked
          // for.
          if (actions_.openWindow) actions_.openWindow("setup");
        }
      });
      line->addWidget(button, 0, Qt::AlignVCenter);
    } else if (item.found) {
      auto* check = symbolImage("checkmark.circle.fill", Colors::system("green"), 20, row);
      check->setAccessibleName("Found");
      line->addWidget(check, 0, Qt::AlignVCenter);
    }
    return row;
  };

  // With Tailscale off, one monitor and nothing else, `shown` gets "Away from home", "Monitors"
  // and "Terminal", and the other four rows go to `missing`. `shown` is not empty in any report,
  // since the first and the terminal row are in it either way.
  std::vector<QWidget*> shown;
  std::vector<QWidget*> missing;
  for (const auto& item : OnboardingPages::integrationRows(*caps)) {
    (item.found || item.always ? shown : missing).push_back(makeRow(item));
  }
  // The window has a fixed size, so rows that don't fit are reached by scrolling; the page's
  // header stays in place above. With the widget resizable, the rows follow the width of the area
  // and details wrap rather than run off to the side.
  auto* scroll = new QScrollArea(page);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* content = column(scroll, 12, Qt::AlignTop);
  content->setAutoFillBackground(false);
  content->layout()->addWidget(Sections::group("", shown, content));
  if (!missing.empty()) {
    auto* toggle = new QToolButton(content);
    toggle->setObjectName("moreToggle");
    toggle->setText(qs(OnboardingPages::moreNotFound(int(missing.size()))));
    toggle->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    toggle->setCheckable(true);
    // Whether the fold is open is kept in the window. The page is rebuilt with every report and
    // loading change, and a fold the user opened would otherwise snap shut.
    toggle->setChecked(showMore_);
    toggle->setArrowType(showMore_ ? Qt::DownArrow : Qt::RightArrow);
    toggle->setAutoRaise(true);
    TextStyle::secondary(toggle);
    auto* fold = Sections::group("", missing, content);
    fold->setContentsMargins(0, 8, 0, 0);
    fold->setVisible(showMore_);
    // Both captured widgets belong to the same page as the sender, so the connection ends together
    // with them.
    connect(toggle, &QToolButton::toggled, this, [this, toggle, fold](bool open) {
      showMore_ = open;
      toggle->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
      fold->setVisible(open);
    });
    auto* padded = new QWidget(content);
    auto* padding = new QVBoxLayout(padded);
    padding->setContentsMargins(4, 0, 4, 0);
    padding->addWidget(toggle, 0, Qt::AlignLeft);
    content->layout()->addWidget(padded);
    content->layout()->addWidget(fold);
  }
  // Set once the content has its layout and rows, since Qt shows nothing of a layout added after
  // this call. The scroll area owns the content from here on.
  scroll->setWidget(content);
  scroll->viewport()->setAutoFillBackground(false);
  layout->addWidget(scroll, 1);
  return page;
}

QWidget* OnboardingWindow::pairPage() {
  auto* page = column(this, 0, Qt::AlignTop);
  auto* layout = static_cast<QVBoxLayout*>(page->layout());
  // Decided once per build; runningChanged rebuilds the page, so the panel replaces the restart
  // button as soon as the server is up.
  if (model_.server().running()) {
    // The panel keeps its own height at the top of the page; the room left over stays below it.
    auto* panel = PairingPanel::create(pairing_, {}, page);
    panel->setObjectName("panel");
    layout->addWidget(panel);
    layout->addStretch(1);
    return page;
  }
  layout->addWidget(
      Sections::header("Pair your iPhone or iPad",
                       "The Tavlo server isn't running yet, so there's no code to show.", page));
  layout->addSpacing(16);
  auto* restart = new QPushButton("Restart the Server", page);
  restart->setObjectName("restartServer");
  // The click only asks for the restart. The page changes when the model reports that the server
  // runs.
  connect(restart, &QPushButton::clicked, this, [this] { model_.server().restart(); });
  layout->addWidget(restart, 0, Qt::AlignLeft);
  layout->addStretch(1);
  return page;
}

// Rebuilt when the permissions, the device list or the login item change, so a check that gets
// fixed turns green while the page is open.
QWidget* OnboardingWindow::donePage() {
  std::vector<std::string> names;
  for (const auto& device : model_.devices().list()) names.push_back(device.name);
  const auto& general = model_.general();
  auto done = OnboardingPages::done(model_.permissions().screenRecording(),
                                    model_.permissions().accessibility(), names,
                                    general.launchAtLoginError());

  auto* page = column(this, 22, Qt::AlignTop);
  auto* layout = static_cast<QVBoxLayout*>(page->layout());
  auto* symbol = symbolImage(
      done.symbol, done.ready ? Colors::system("green") : QColor(0x86, 0x86, 0x8b), 64, page);
  symbol->setObjectName("doneSymbol");
  layout->addWidget(symbol, 0, Qt::AlignHCenter);
  auto* titles = column(page, 6);
  auto* title = Sections::text(done.title, 26, true, titles);
  title->setObjectName("doneTitle");
  title->setAlignment(Qt::AlignCenter);
  titles->layout()->addWidget(title);
  auto* subtitle = Sections::text(done.subtitle, 15, false, titles);
  TextStyle::secondary(subtitle);
  subtitle->setAlignment(Qt::AlignCenter);
  titles->layout()->addWidget(subtitle);
  layout->addWidget(titles);

  // A check that passed is just a line of text. One that failed gets a button back to the step
  // that fixes it, and from there the user walks forward again. After "Pair…" a new device brings
  // the last page back by itself, through the flow's devicesChanged.
  auto check = [this, page](bool ok, const std::string& text, const std::string& button,
                            Step target) {
    auto* row = new QWidget(page);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    line->addWidget(symbolImage(ok ? "checkmark.circle.fill" : "exclamationmark.triangle.fill",
                                ok ? Colors::system("green") : Colors::warning(), 22, row),
                    0, Qt::AlignVCenter);
    line->addWidget(TextStyle::plainLabel(text, true, row), 1);
    if (!ok) {
      line->addSpacing(8);
      auto* fix = new QPushButton(qs(button), row);
      connect(fix, &QPushButton::clicked, this, [this, target] { flow_.setStep(target); });
      line->addWidget(fix, 0, Qt::AlignVCenter);
    }
    return row;
  };

  auto* login = new QWidget(page);
  auto* loginLine = new QHBoxLayout(login);
  loginLine->setContentsMargins(0, 0, 0, 0);
  loginLine->setSpacing(12);
  loginLine->addWidget(symbolImage("power.circle.fill", QColor(0x86, 0x86, 0x8b), 22, login), 0,
                       Qt::AlignVCenter);
  auto* loginTexts = column(login, 2);
  loginTexts->layout()->addWidget(TextStyle::plainLabel("Open at login", false, loginTexts));
  auto* loginDetail = TextStyle::plainLabel(done.loginDetail, true, loginTexts);
  loginDetail->setObjectName("loginDetail");
  TextStyle::subheadline(loginDetail);
  TextStyle::secondary(loginDetail);
  loginTexts->layout()->addWidget(loginDetail);
  loginLine->addWidget(loginTexts, 1);
  auto* toggle = new ToggleSwitch(false, login);
  toggle->setObjectName("loginSwitch");
  toggle->setAccessibleName("Open at login");
  // The state is set before the handler is connected, and the handler listens to `clicked`, which
  // setChecked does not emit. Showing the saved setting therefore does not write it again.
  toggle->setChecked(general.launchAtLogin());
  connect(toggle, &QAbstractButton::clicked, this,
          [this](bool on) { model_.general().setLaunchAtLogin(on); });
  loginLine->addWidget(toggle, 0, Qt::AlignVCenter);

  // The login row comes last and takes no part in the title: `ready` depends on the permissions
  // and the devices, so "You're all set" can show with the switch off.
  layout->addWidget(
      Sections::group("",
                      {check(done.permissionsOk, done.permissionsText, "Allow…", Step::permissions),
                       check(done.pairedOk, done.pairedText, "Pair…", Step::pair), login},
                      page));

  // Where the app lives from now on: a small picture of the right end of the menu bar.
  auto* tip = new QWidget(page);
  auto* tipLine = new QHBoxLayout(tip);
  tipLine->setContentsMargins(4, 0, 4, 0);
  tipLine->setSpacing(12);
  auto* bar = new Card(13, 35, tip);
  bar->setFixedHeight(26);
  auto* barLine = new QHBoxLayout(bar);
  barLine->setContentsMargins(10, 0, 10, 0);
  barLine->setSpacing(9);
  auto* icon = new QLabel(bar);
  icon->setPixmap(MenuBarImages::menuBarImage("MenuBarReady", 16));
  barLine->addWidget(icon);
  // Plain pictures that don't follow the Mac's real network or battery.
  barLine->addWidget(symbolImage("wifi", QColor(0x1d, 0x1d, 0x1f), 14, bar));
  barLine->addWidget(symbolImage("battery.75percent", QColor(0x1d, 0x1d, 0x1f), 14, bar));
  tipLine->addWidget(bar, 0, Qt::AlignVCenter);
  auto* tipText = TextStyle::plainLabel(
      "Tavlo lives in the menu bar. His eyes light up while your iPhone is viewing the screen.",
      true, tip);
  TextStyle::subheadline(tipText);
  TextStyle::secondary(tipText);
  tipLine->addWidget(tipText, 1);
  layout->addWidget(tip);
  layout->addStretch(1);
  return page;
}

}  // namespace tavlo
