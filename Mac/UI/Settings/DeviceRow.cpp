/*
 * Shows one paired device with its last-seen time, a switch for shell access and a menu to revoke
 * it. The row keeps a copy of the device and refreshes it by id from the model whenever the list
 * or the busy set changes, and on a timer. User actions go to shared functions that ask for
 * confirmation first; the row then draws what the model says, not what was clicked. Since a
 * question can outlive the row that asked it, the handlers copy what they need before asking.
 */
#include "Mac/UI/Settings/DeviceRow.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Symbols.h"

namespace tavlo {
namespace {

// The last-seen text moves on with time, not only with the model.
constexpr int kLastSeenRefreshMs = 15'000;

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

}  // namespace

DeviceRow::DeviceRow(DevicesModel& model, DevicesModel::Device device, Options options,
                     QWidget* parent)
    : QWidget(parent),
      model_(model),
      device_(std::move(device)),
      options_(std::move(options)),
      confirm_(options_.confirm) {
  // Options without a confirm function get a real alert over this row's window, and options
  // without a clock get the system time. Supplying both lets a caller run the row without dialogs
  // and at a fixed time.
  if (!confirm_) {
    confirm_ = [this](const Confirmation& confirmation) {
      return askWithAlert(confirmation, this);
    };
  }
  if (!options_.now) {
    options_.now = [] { return DevicesModel::Date(std::chrono::system_clock::now()); };
  }

  // Made before the layout because identityLine() attaches this menu to the actions button. The
  // same menu serves the right click, so an action added here appears in both places.
  actions_ = new QMenu(this);
  auto* revoke = actions_->addAction(
      QIcon(Symbols::image("xmark.circle", Colors::system("red"), 16)), "Revoke\u2026");
  connect(revoke, &QAction::triggered, this, [this] {
    // Copies: the row may go away while its question is up.
    Confirm confirm = confirm_;
    DeviceRowActions::revoke(model_, confirm, DevicesModel::Device(device_));
  });
  setContextMenuPolicy(Qt::CustomContextMenu);
  // The signal gives the position in the row's own coordinates, while popup() wants screen
  // coordinates.
  connect(this, &QWidget::customContextMenuRequested, this,
          [this](const QPoint& at) { actions_->popup(mapToGlobal(at)); });

  switch_ = new ToggleSwitch(options_.compact, this);
  connect(switch_, &ToggleSwitch::clicked, this, [this](bool on) {
    // Copies: the row may go away while its question is up.
    QPointer<DeviceRow> self(this);
    Confirm confirm = confirm_;
    bool done = DeviceRowActions::setShell(model_, confirm, DevicesModel::Device(device_), on);
    // The row was deleted while the question was up, so no member may be touched from here on.
    if (!self) return;
    if (!done) ++declined_;
    // After a refusal the switch shows the model's unchanged value again.
    render();
  });

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  // Both layouts hold the same identity line and switch. The compact one puts them in a card with
  // a divider; the other leaves out the card and adds a line explaining the switch.
  if (options_.compact) {
    auto* card = new Card(10, 45, this);
    auto* column = new QVBoxLayout(card);
    column->setContentsMargins(10, 10, 10, 10);
    column->setSpacing(8);
    column->addWidget(identityLine());
    auto* divider = new QFrame(card);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet("color: rgba(60, 60, 67, 40);");
    column->addWidget(divider);
    auto* shellLine = new QHBoxLayout;
    auto* label = TextStyle::plainLabel("Terminal & Files", false, card);
    TextStyle::subheadline(label);
    shellLine->addWidget(label);
    shellLine->addStretch(1);
    shellLine->addWidget(switch_);
    column->addLayout(shellLine);
    outer->addWidget(card);
  } else {
    outer->setSpacing(12);
    outer->addWidget(identityLine());
    auto* shellRow = new QHBoxLayout;
    auto* labels = new QVBoxLayout;
    labels->setSpacing(1);
    labels->addWidget(TextStyle::plainLabel("Terminal & Files", false, this));
    auto* subtitle =
        TextStyle::plainLabel("Open a shell and browse files on this Mac.", true, this);
    TextStyle::subheadline(subtitle);
    TextStyle::secondary(subtitle);
    labels->addWidget(subtitle);
    shellRow->addLayout(labels, 1);
    shellRow->addWidget(switch_, 0, Qt::AlignVCenter);
    outer->addLayout(shellRow);
  }

  // Connected to both signals because busy can change while the list stays the same. The timer
  // covers the case where neither does: without it the last-seen text would stand still, and with
  // it the text is at most about 15 seconds behind.
  connect(&model_, &DevicesModel::listChanged, this, [this] { render(); });
  connect(&model_, &DevicesModel::busyChanged, this, [this] { render(); });
  auto* clock = new QTimer(this);
  connect(clock, &QTimer::timeout, this, [this] { render(); });
  clock->start(kLastSeenRefreshMs);
  // Has to come last, as it writes to the labels, progress bar and button that identityLine()
  // creates.
  render();
}

// Builds the upper line and stores its changing parts in members for render() to fill. It must run
// once, before the first render(); a second call would point those members at new widgets.
QWidget* DeviceRow::identityLine() {
  auto* line = new QWidget(this);
  auto* row = new QHBoxLayout(line);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  row->addWidget(new SymbolLabel(device_.symbol(), QColor(0x86, 0x86, 0x8b), 22, 24, line));

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  name_ = TextStyle::plainLabel(device_.name, false, line);
  TextStyle::medium(name_);
  texts->addWidget(name_);
  lastSeen_ = TextStyle::plainLabel("", false, line);
  TextStyle::subheadline(lastSeen_);
  TextStyle::secondary(lastSeen_);
  texts->addWidget(lastSeen_);
  row->addLayout(texts);
  row->addSpacing(8);
  // The stretch takes up the spare width and keeps the progress bar and menu button at the right
  // edge.
  row->addStretch(1);

  progress_ = new QProgressBar(line);
  // An empty range makes the bar show endless activity, as there is no measure of how far a
  // request has got.
  progress_->setRange(0, 0);
  progress_->setTextVisible(false);
  progress_->setFixedSize(28, 6);
  row->addWidget(progress_);

  actionsButton_ = new QToolButton(line);
  actionsButton_->setIcon(QIcon(Symbols::image("ellipsis.circle", QColor(0x86, 0x86, 0x8b), 18)));
  actionsButton_->setAutoRaise(true);
  // Opens the menu on a plain press. The button has no action of its own, and the style below
  // hides the small arrow Qt would add beside the icon.
  actionsButton_->setPopupMode(QToolButton::InstantPopup);
  actionsButton_->setStyleSheet("QToolButton::menu-indicator { image: none; }");
  actionsButton_->setMenu(actions_);
  row->addWidget(actionsButton_);
  return line;
}

// Brings every changing part in line with the model and can be called at any time after
// construction. A device no longer in the list keeps its last known values, so the row stays
// readable until its owner removes it.
void DeviceRow::render() {
  for (const auto& listed : model_.list()) {
    if (listed.id == device_.id) device_ = listed;
  }
  bool busy = model_.busy().contains(device_.id);
  // Disables the whole row, switch and menu button included, while a request for this device is
  // under way; other devices' rows stay usable.
  setEnabled(!busy);
  progress_->setVisible(busy);
  name_->setText(text(device_.name));
  lastSeen_->setText(text(DeviceRowTexts::lastSeen(device_.lastSeen, options_.now())));
  actionsButton_->setToolTip(text(DeviceRowTexts::actionsHelp(device_.name)));
  actionsButton_->setAccessibleName(text(DeviceRowTexts::actionsLabel(device_.name)));
  switch_->setAccessibleName(text(DeviceRowTexts::shellLabel(device_.name)));
  // Setting the switch from the model must not send signals, or it could pass for a choice by the
  // user.
  QSignalBlocker quiet(switch_);
  switch_->setChecked(device_.shell);
}

// Asks and waits for the answer in a nested event loop, in which model changes still arrive and
// may even remove the row. Nothing after exec() uses `over` for that reason. With a null `over`
// the box has no parent window.
bool DeviceRow::askWithAlert(const Confirmation& confirmation, QWidget* over) {
  QWidget* window = over ? over->window() : nullptr;
  if (window) {
    // Brings the window to the front first, so the question doesn't open behind other windows.
    window->raise();
    window->activateWindow();
  }
  QMessageBox box(confirmation.style == Confirmation::Style::critical ? QMessageBox::Critical
                                                                      : QMessageBox::Warning,
                  "Tavlo", text(confirmation.message), QMessageBox::NoButton, window);
  // The message names the device: outside text, never read as markup.
  box.setTextFormat(Qt::PlainText);
  box.setInformativeText(text(confirmation.informative));
  auto* confirm = box.addButton(text(confirmation.confirmTitle), confirmation.destructive
                                                                     ? QMessageBox::DestructiveRole
                                                                     : QMessageBox::AcceptRole);
  auto* cancel = box.addButton("Cancel", QMessageBox::RejectRole);
  // Return confirms and Escape cancels.
  box.setDefaultButton(confirm);
  box.setEscapeButton(cancel);
  box.exec();
  // True only for the confirm button, so closing the box in another way counts as a refusal.
  return box.clickedButton() == confirm;
}

}  // namespace tavlo
