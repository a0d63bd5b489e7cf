/*
 * Builds the menu as a tree of widgets that is thrown away and made again on each render. A change
 * in the model queues a render; that render gathers the model's values into inputs, lets MenuState
 * turn them into a state, and builds the header, cards, device rows and commands from that state
 * alone. Clicks go back to the model or to the callbacks in the actions, and a resulting model
 * change comes round as the next render. The builder methods read the current state and parent
 * their widgets to the current content, so both must be set before they run.
 */
#include "Mac/UI/MenuBar/MenuPanel.h"

#include <functional>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include "Mac/Model/AppModel.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/MenuBarImages.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Settings/DeviceRow.h"

namespace tavlo {
namespace {

QString text(const std::string& value) {
  return QString::fromStdString(value);
}

// A colour of the menu by its role name.
QColor colourNamed(const std::string& name) {
  // These role names have colours of their own here; any other name is passed on as a system
  // colour.
  if (name == "ember") return Colors::ember();
  if (name == "warning") return Colors::warning();
  if (name == "secondary") return QColor(0x86, 0x86, 0x8b);
  if (name == "accent") return Colors::system("blue");
  return Colors::system(name);
}

QPushButton* smallButton(const std::string& title, QWidget* parent) {
  auto* button = new QPushButton(text(title), parent);
  TextStyle::subheadline(button);
  // A fixed size keeps the button at its natural width, so the text beside it takes the spare
  // room.
  button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  return button;
}

// A card of the menu, named for tests and accessibility, with its column of `spacing`.
std::pair<Card*, QVBoxLayout*> menuCard(QWidget* parent, const char* name, int spacing = 0) {
  // The parent owns the card, and the card owns the column; callers add to the column.
  auto* card = new Card(10, 45, parent);
  card->setObjectName(name);
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(10, 10, 10, 10);
  column->setSpacing(spacing);
  return {card, column};
}

// A card holding a row: symbol, title over detail, flexible space, button (when there is one).
QWidget* cardRow(QWidget* parent, QWidget* symbol, const std::string& title,
                 const std::string& detail, QPushButton* button, Qt::Alignment align) {
  auto* row = new QWidget(parent);
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(8);
  line->addWidget(symbol, 0, align);
  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* titleLabel = TextStyle::plainLabel(title, true, row);
  TextStyle::medium(titleLabel);
  texts->addWidget(titleLabel);
  auto* detailLabel = TextStyle::plainLabel(detail, true, row);
  TextStyle::subheadline(detailLabel);
  TextStyle::secondary(detailLabel);
  texts->addWidget(detailLabel);
  // The stretch of 1 gives the texts all the spare width, which pushes the button to the right
  // edge.
  line->addLayout(texts, 1);
  line->addSpacing(6);
  if (button) line->addWidget(button, 0, align);
  return row;
}

// The symbol leading a card: its name, colour, size and width.
struct CardSymbol {
  const char* name;
  QColor colour;
  int size, width;
};

// A card named `name` holding one row of `content`'s title, detail and button, the button
// running `clicked`.
template <class Content>
Card* buttonCard(QWidget* parent, const char* name, const CardSymbol& symbol,
                 const Content& content, std::function<void()> clicked) {
  // Content can be any type with a title, a detail and a button text, so the update and the
  // virtual display share this.
  auto [card, column] = menuCard(parent, name);
  auto* label = new SymbolLabel(symbol.name, symbol.colour, symbol.size, symbol.width, card);
  auto* button = smallButton(content.button, card);
  // The button is also the context of the connection, so the callback goes away with it.
  QObject::connect(button, &QPushButton::clicked, button, std::move(clicked));
  column->addWidget(cardRow(card, label, content.title, content.detail, button, Qt::AlignVCenter));
  return card;
}

// A command row: the title, and the shortcut on the right; the whole row answers clicks and
// lights up under the pointer.
class CommandRow : public QAbstractButton {
 public:
  CommandRow(const MenuState::CommandRow& row, QWidget* parent)
      : QAbstractButton(parent), shortcut_(QString::fromStdString(row.shortcutText)) {
    // Inside this class text() is the button's own method and hides the helper above, hence the
    // conversion spelled out.
    setText(QString::fromStdString(row.title));
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  }
  // The extra 10 pixels match the insets of 5 above and below the text in paintEvent. The width is
  // only a hint, as the row expands.
  QSize sizeHint() const override { return {200, fontMetrics().height() + 10}; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (underMouse()) {
      painter.setPen(Qt::NoPen);
      painter.setBrush(QColor(116, 116, 128, 46));
      painter.drawRoundedRect(QRectF(rect()), 6, 6);
    }
    // The title and the shortcut are drawn in the same rectangle, aligned to opposite sides.
    QRect inner = rect().adjusted(8, 5, -8, -5);
    painter.setPen(palette().color(QPalette::WindowText));
    painter.drawText(inner, Qt::AlignLeft | Qt::AlignVCenter, text());
    if (!shortcut_.isEmpty()) {
      painter.setPen(QColor(0xb0, 0xb0, 0xb5));
      painter.drawText(inner, Qt::AlignRight | Qt::AlignVCenter, shortcut_);
    }
  }
  // The highlight depends on underMouse(), so the row has to be painted again when the pointer
  // comes and goes.
  void enterEvent(QEnterEvent*) override { update(); }
  void leaveEvent(QEvent*) override { update(); }

 private:
  QString shortcut_;
};

}  // namespace

MenuPanel::MenuPanel(AppModel& model, MenuActions actions, QWidget* parent)
    : QWidget(parent), model_(model), actions_(std::move(actions)) {
  setFixedWidth(kWidth);
  setAutoFillBackground(true);
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  // The panel takes the layout's size hint as its fixed size, so it shrinks again when a card goes
  // away.
  layout_->setSizeConstraint(QLayout::SetFixedSize);

  // The shortcuts go through run() as the command rows do, so both ways lead to the same action.
  auto* settings = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma), this);
  connect(settings, &QShortcut::activated, this, [this] { run(MenuState::Command::settings); });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, this, [this] { run(MenuState::Command::quit); });

  auto redraw = [this] { scheduleRender(); };
  connect(&model_, &AppModel::streamChanged, this, redraw);
  connect(&model_, &AppModel::terminalsChanged, this, redraw);
  connect(&model_.general(), &GeneralModel::pausedChanged, this, redraw);
  connect(&model_.server(), &ServerModel::runningChanged, this, redraw);
  connect(&model_.server(), &ServerModel::problemChanged, this, redraw);
  // The three signals have the same signature, so pointers to them fit in one list.
  for (auto changed :
       {&PermissionsModel::screenRecordingChanged, &PermissionsModel::accessibilityChanged,
        &PermissionsModel::fullDiskAccessChanged}) {
    connect(&model_.permissions(), changed, this, redraw);
  }
  // The device rows follow their own device; the panel follows the list and its error.
  connect(&model_.devices(), &DevicesModel::listChanged, this, redraw);
  connect(&model_.devices(), &DevicesModel::errorChanged, this, redraw);
  // The first render is immediate, so the panel has content and a size before anyone shows it.
  render();
}

MenuState::Inputs MenuPanel::inputs() const {
  MenuState::Inputs in;
  in.paused = model_.general().paused();
  in.stream = model_.stream();
  in.terminals = model_.terminals();
  in.serverRunning = model_.server().running();
  in.serverProblem = model_.server().problem();
  in.screenRecording = model_.permissions().screenRecording();
  in.accessibility = model_.permissions().accessibility();
  in.fullDiskAccess = model_.permissions().fullDiskAccess();
  // Only permissions with a reason get an entry; one that is missing from the map is available.
  for (auto permission : kAllPermissions) {
    if (auto reason = model_.permissions().unavailable(permission))
      in.unavailable.emplace(permission, *reason);
  }
  in.devices = model_.devices().list();
  in.deviceError = model_.devices().error();
  // This runs last, so the callback sees what the model gave and can add to it or replace it.
  if (actions_.addInputs) actions_.addInputs(in);
  return in;
}

void MenuPanel::scheduleRender() {
  // Several changes in a row lead to one render: if pausing, the stream and the device list all
  // change within one event, the first sets the timer and the other two return here.
  if (renderPending_) return;
  renderPending_ = true;
  // A zero timer fires once control is back in the event loop, after the code that sent the signal
  // has finished. With the panel as its context it is dropped if the panel is destroyed first.
  QTimer::singleShot(0, this, [this] { render(); });
}

void MenuPanel::render() {
  // Cleared before the model is read, so a change that arrives during the build queues another
  // render.
  renderPending_ = false;
  // The builders below read this state, so it has to be replaced before the first of them runs.
  state_ = MenuState::make(inputs());
  if (content_) {
    // A button of the old content may be the one that changed the model: it goes later.
    content_->hide();
    // The old content lives on until the event loop deletes it, so it leaves the layout now and
    // does not count towards the new size.
    layout_->removeWidget(content_);
    content_->deleteLater();
  }
  content_ = new QWidget(this);
  auto* outer = new QVBoxLayout(content_);
  outer->setContentsMargins(0, 12, 0, 6);
  outer->setSpacing(12);

  // The cards sit in a column with side margins of their own, while the divider below spans the
  // full width and the commands use narrower margins.
  auto* column = new QVBoxLayout;
  column->setContentsMargins(12, 0, 12, 0);
  column->setSpacing(12);
  column->addWidget(header());
  if (state_.showsAttentionCard) column->addWidget(attentionCard());
  if (state_.update) column->addWidget(updateCard());
  column->addWidget(devices());
  if (state_.virtualDisplay) column->addWidget(virtualDisplayCard());
  outer->addLayout(column);

  auto* divider = new QFrame(content_);
  divider->setFrameShape(QFrame::HLine);
  divider->setFrameShadow(QFrame::Plain);
  divider->setStyleSheet("color: rgba(60, 60, 67, 50);");
  outer->addWidget(divider);
  outer->addWidget(commands());
  content_->setFixedWidth(kWidth);
  layout_->addWidget(content_);
  // A child made after its parent was shown stays hidden until told otherwise.
  content_->show();
  // The layout is worked out now and not at the next event, because the tray item reads the size
  // hint right after rendering.
  layout_->activate();
  adjustSize();
}

QWidget* MenuPanel::header() {
  auto* header = new QWidget(content_);
  auto* row = new QHBoxLayout(header);
  row->setContentsMargins(2, 0, 2, 0);
  row->setSpacing(10);
  auto* icon = new QLabel(header);
  icon->setPixmap(MenuBarImages::appIcon(38));
  icon->setFixedSize(38, 38);
  row->addWidget(icon);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(1);
  auto* name = TextStyle::plainLabel("Tavlo", false, header);
  TextStyle::headline(name);
  texts->addWidget(name);
  auto* statusLine = new QHBoxLayout;
  statusLine->setSpacing(5);
  auto* dot = new QLabel(header);
  // The pixmap is made in device pixels and drawn in logical ones: at a ratio of 2 it holds 14 by
  // 14 pixels, and the circle below is still 7 by 7.
  QPixmap circle(QSize(7, 7) * devicePixelRatioF());
  circle.setDevicePixelRatio(devicePixelRatioF());
  // A new pixmap has undefined content, which would show around the circle.
  circle.fill(Qt::transparent);
  {
    QPainter painter(&circle);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(colourNamed(state_.status.colour));
    painter.drawEllipse(QRectF(0, 0, 7, 7));
  }
  dot->setPixmap(circle);
  dot->setFixedSize(7, 7);
  dot->setObjectName("statusDot");
  // The role name is kept beside the pixmap, which holds nothing but pixels.
  dot->setProperty("colour", text(state_.status.colour));
  auto* status = TextStyle::plainLabel(state_.status.text, true, header);
  status->setObjectName("status");
  TextStyle::subheadline(status);
  TextStyle::secondary(status);
  // The dot sits on the text's first line.
  auto* dotBox = new QVBoxLayout;
  dotBox->setContentsMargins(0, 0, 0, 0);
  // With an ascent of 14 the dot starts 8 pixels down and ends at 15, just past the baseline. The
  // lower bound of 0 covers very small fonts.
  dotBox->addSpacing(std::max(0, status->fontMetrics().ascent() - 6));
  dotBox->addWidget(dot);
  dotBox->addStretch(1);
  statusLine->addLayout(dotBox);
  statusLine->addWidget(status, 1);
  texts->addLayout(statusLine);
  row->addLayout(texts, 1);

  auto* remote = new ToggleSwitch(false, header);
  remote->setObjectName("remoteAccess");
  remote->setAccessibleName("Remote access");
  // The state is set before the connection is made, so building the switch cannot write back to
  // the model.
  remote->setChecked(state_.remoteAccessOn);
  remote->setToolTip(text(state_.remoteAccessHelp));
  // The switch shows access and the model stores the pause, so the value is inverted.
  connect(remote, &ToggleSwitch::clicked, this,
          [this](bool on) { model_.general().setPaused(!on); });
  row->addWidget(remote, 0, Qt::AlignVCenter);
  return header;
}

QWidget* MenuPanel::attentionCard() {
  auto [card, column] = menuCard(content_, "attention", 10);
  for (const auto& row : state_.attentionRows) {
    auto* symbol = new SymbolLabel(row.symbol, colourNamed(row.tint), 16, 18, card);
    symbol->setContentsMargins(0, 1, 0, 0);
    // A row with nothing to offer has no button.
    QPushButton* button = nullptr;
    if (!row.button.empty()) {
      button = smallButton(row.button, card);
      if (row.permission) {
        // Copied for the callback, because the row belongs to a state that the next render
        // replaces.
        Permission permission = *row.permission;
        connect(button, &QPushButton::clicked, this,
                [this, permission] { model_.permissions().request(permission); });
      } else {
        // A row that has a button but names no permission offers a restart of the server.
        connect(button, &QPushButton::clicked, this, [this] { model_.server().restart(); });
      }
    }
    auto* line = cardRow(card, symbol, row.title, row.detail, button, Qt::AlignTop);
    line->setAccessibleName(text(row.title));
    column->addWidget(line);
  }
  return card;
}

QWidget* MenuPanel::updateCard() {
  const auto& update = *state_.update;
  return buttonCard(content_, "update", {"arrow.down.circle.fill", colourNamed("accent"), 18, 18},
                    update, [this, ready = update.ready] {
                      auto& action = ready ? actions_.installUpdate : actions_.viewUpdate;
                      if (action) action();
                    });
}

// Shows the device rows, or the card for an empty list when the state has one, or neither. An
// error is added below in each of these cases.
QWidget* MenuPanel::devices() {
  auto* section = new QWidget(content_);
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (!state_.devices.empty()) {
    auto* heading = TextStyle::plainLabel("Devices", false, section);
    TextStyle::subheadline(heading);
    TextStyle::secondary(heading);
    QFont font = heading->font();
    font.setWeight(QFont::DemiBold);
    heading->setFont(font);
    heading->setContentsMargins(2, 0, 2, 0);
    // The label is plain text to a screen reader, so its role is given in words.
    heading->setAccessibleDescription("heading");
    column->addWidget(heading);
    for (const auto& device : state_.devices) {
      DeviceRow::Options options;
      options.compact = true;
      column->addWidget(new DeviceRow(model_.devices(), device, options, section));
    }
  } else if (state_.emptyDevices) {
    const auto& empty = *state_.emptyDevices;
    auto [card, inner] = menuCard(section, "noDevices", 10);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* title = TextStyle::plainLabel(empty.title, false, card);
    TextStyle::medium(title);
    texts->addWidget(title);
    auto* detail = TextStyle::plainLabel(empty.detail, true, card);
    TextStyle::subheadline(detail);
    TextStyle::secondary(detail);
    texts->addWidget(detail);
    inner->addLayout(texts);
    auto* pair = new QPushButton(text(empty.button), card);
    pair->setObjectName("pairButton");
    pair->setEnabled(empty.buttonEnabled);
    // A style sheet replaces the native look, so the disabled button needs a rule of its own to
    // appear faded.
    pair->setStyleSheet(
        "QPushButton { background: #007aff; color: white; border-radius: 6px; padding: 5px; }"
        "QPushButton:disabled { background: rgba(0, 122, 255, 90); }");
    connect(pair, &QPushButton::clicked, this, [this] {
      if (actions_.openWindow) actions_.openWindow("pair");
    });
    inner->addWidget(pair);
    column->addWidget(card);
  }
  // Separate from the branches above, so an error can appear under a list that is still shown.
  if (state_.deviceError) {
    auto* error = IconLabel::warning(*state_.deviceError, section);
    error->setObjectName("deviceError");
    TextStyle::subheadline(error->text());
    column->addWidget(error);
  }
  return section;
}

QWidget* MenuPanel::virtualDisplayCard() {
  return buttonCard(content_, "virtualDisplay", {"iphone.gen3", colourNamed("secondary"), 22, 24},
                    *state_.virtualDisplay, [this] {
                      // Calling an empty std::function throws, so each optional action is tested
                      // before it is called.
                      if (actions_.removeVirtualDisplay) actions_.removeVirtualDisplay();
                    });
}

QWidget* MenuPanel::commands() {
  auto* rows = new QWidget(content_);
  auto* column = new QVBoxLayout(rows);
  column->setContentsMargins(6, 0, 6, 0);
  column->setSpacing(0);
  for (const auto& row : state_.commands) {
    auto* button = new CommandRow(row, rows);
    button->setObjectName(text(row.title));
    // The command is copied into the callback, since the row it comes from is part of the state
    // that is replaced on the next render.
    connect(button, &CommandRow::clicked, this, [this, command = row.command] { run(command); });
    column->addWidget(button);
  }
  return rows;
}

// Reached from the command rows and from the two shortcuts. An action that was not supplied makes
// its command do nothing.
void MenuPanel::run(MenuState::Command command) {
  switch (command) {
    case MenuState::Command::pair:
      if (actions_.openWindow) actions_.openWindow("pair");
      return;
    case MenuState::Command::settings:
      // The settings are shown by the window with the id "setup", the same one that a settings URL
      // opens.
      if (actions_.openWindow) actions_.openWindow("setup");
      return;
    case MenuState::Command::quit:
      if (actions_.quit) actions_.quit();
      return;
  }
}

}  // namespace tavlo
