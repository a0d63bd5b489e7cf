/*
 * Draws one of two forms, depending on whether config_ holds a value: the setup form, or the
 * connected form with its status and switch pickers. render() rebuilds the form from the members,
 * so typed text, found addresses, the last error and the switch list outlive the widgets that show
 * them. The client's tests answer later through callbacks that first check that the pane still
 * exists, and the Bonjour browse answers through calls queued to the GUI thread. After
 * construction config_ changes in keep() alone, together with the client's configuration;
 * connecting and disconnecting call render() afterwards to swap the forms.
 */
#include "Mac/UI/Settings/HomeAssistantPane.h"

#include <memory>
#include <variant>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/UI/Common/Colors.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Common/Symbols.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "platform/dnssd/dnssd.h"

namespace tavlo {
namespace {

using Model = HomeAssistantPaneModel;

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

}  // namespace

// The Bonjour browse, held by a child of the pane: the pane's end stops it (the browser's thread
// ends here), and the answers it posts arrive as queued calls on this object, which Qt drops once
// the object is gone.
class HomeAssistantPane::BonjourBrowse : public QObject {
 public:
  using QObject::QObject;
  // The reply uses this object as the context of its queued calls, so the browser has to stop
  // before the QObject part is destroyed.
  ~BonjourBrowse() override { browser.reset(); }
  std::unique_ptr<platform::dnssd::Browser> browser;
};

HomeAssistantPane::HomeAssistantPane(HomeAssistant& client, Actions actions, QWidget* parent)
    : QWidget(parent), client_(&client), actions_(std::move(actions)), config_(client.config()) {
  // Fills the setup form's address in advance: disconnecting leaves url_ alone, so the user can
  // connect again without typing it.
  if (config_) url_ = config_->url;
  connect(&client, &QObject::destroyed, this, [this] { client_ = nullptr; });
  auto frame = PaneFrame::in(
      this, "Home Assistant",
      "Switches in Home Assistant that stay in step with this Mac's displays and Game Mode.",
      "house.fill", "cyan");
  // Both have to be set before render(), which adds its widgets to them.
  body_ = frame.body;
  bodyColumn_ = frame.bodyColumn;
  render();
  // The form is drawn first without a switch list; the answer fills the list and draws again.
  // Without a configuration this asks nothing.
  loadSwitches();
}

// browse_ is null when the setup form was never shown, and deleting null does nothing. Left to Qt,
// the child would be deleted in the base class's destructor, after found_ is gone.
HomeAssistantPane::~HomeAssistantPane() {
  // The browse's answers refer to the pane: they end before the pane's members do.
  delete browse_;
}

// Connecting and disconnecting call this from the click of a button that is being replaced, so the
// old widgets must last until that click's handler returns.
void HomeAssistantPane::render() {
  Sections::clear(bodyColumn_);
  if (config_) {
    connectedForm();
  } else {
    setupForm();
  }
}

void HomeAssistantPane::setupForm() {
  // A redraw replaces the fields, so they start from the members. That is how the text survives
  // the redraws before and after a connection test.
  auto* address = new QLineEdit(qs(url_));
  address->setObjectName("haAddress");
  address->setPlaceholderText(Model::kPlaceholder);
  address->setMinimumWidth(280);
  auto* token = new QLineEdit(qs(token_));
  token->setObjectName("haToken");
  token->setEchoMode(QLineEdit::Password);
  token->setMinimumWidth(280);
  auto* page = new QPushButton("Create a token in Home Assistant\u2026");
  page->setObjectName("haTokenPage");
  page->setFlat(true);
  connect(page, &QPushButton::clicked, this, [this] {
    // The address is read at the click, not at drawing time. When no page can be derived from it,
    // the click does nothing.
    if (auto address = Model::tokenPage(url_); address && actions_.openUrl) {
      actions_.openUrl(*address);
    }
  });
  auto* foundButtons = new QWidget;
  foundButtons->setObjectName("haFound");
  auto* foundLine = new QHBoxLayout(foundButtons);
  foundLine->setContentsMargins(0, 0, 0, 0);
  foundLine->setSpacing(6);
  auto* foundRow = FormRows::row("Found", "", foundButtons, body_);
  // The found servers sit in the address's cell, so that the cell closes up when none is.
  auto* addressCell = new QWidget;
  auto* addressLines = new QVBoxLayout(addressCell);
  addressLines->setContentsMargins(0, 0, 0, 0);
  addressLines->setSpacing(12);
  addressLines->addWidget(FormRows::row("Address", "", address, body_));
  addressLines->addWidget(foundRow);
  bodyColumn_->addWidget(Sections::group(
      "", {addressCell, FormRows::row("Long-lived access token", "", token, body_), page}, body_,
      0));
  // showFound() looks its row up by name among the pane's descendants, so it runs once the group
  // is in place. It puts back the addresses found before this redraw and hides the row when there
  // are none.
  showFound();
  browse();
  bodyColumn_->addWidget(FormRows::footer(
      "In Home Assistant, open your profile \u203A Security \u203A Long-lived access tokens, "
      "create one for Tavlo and paste it here. It's kept in this Mac's Keychain. A user "
      "without admin rights is enough.",
      body_));
  bodyColumn_->addWidget(Sections::group("", {actionsRow(address, token)}, body_, 0));
}

QWidget* HomeAssistantPane::actionsRow(QLineEdit* address, QLineEdit* token) {
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  // Either the error or an empty stretch takes the spare width, which keeps the button at the
  // trailing edge in both cases.
  if (error_) {
    auto* error = IconLabel::warning(*error_, row);
    error->setObjectName("haError");
    line->addWidget(error, 1);
  } else {
    line->addStretch(1);
  }
  auto* connectButton = new QPushButton("Connect", row);
  connectButton->setObjectName("haConnect");
  connectButton->setDefault(true);
  // Shared by the first drawing and both fields' handlers. It reads the members when called, so
  // the handlers have to store the new text before they call it.
  auto enable = [this, connectButton] {
    connectButton->setEnabled(Model::canConnect(busy_, url_, token_));
  };
  enable();
  // Connected after the field got its text, so filling it in doesn't come back here. Picking a
  // found address does: its setText() emits textChanged and updates url_ and the button.
  connect(address, &QLineEdit::textChanged, this, [this, enable](const QString& text) {
    url_ = text.toStdString();
    enable();
  });
  connect(token, &QLineEdit::textChanged, this, [this, enable](const QString& text) {
    token_ = text.toStdString();
    enable();
  });
  connect(connectButton, &QPushButton::clicked, this, [this] { connectToServer(); });
  if (busy_) {
    auto* spinner = new QProgressBar(row);
    // A range from 0 to 0 makes Qt show a busy indicator instead of a percentage.
    spinner->setRange(0, 0);
    spinner->setFixedSize(16, 16);
    spinner->setTextVisible(false);
    line->addWidget(spinner);
  }
  line->addWidget(connectButton);
  return row;
}

void HomeAssistantPane::connectToServer() {
  if (!client_) return;
  // Set before the redraw, so that the form comes back with the spinner and without the previous
  // error.
  busy_ = true;
  error_.reset();
  render();
  // The model's form of both texts is captured by value. What is stored after the answer is
  // exactly what was tested, even if the user edits the fields in the meantime.
  auto url = Model::address(url_);
  auto token = Model::token(token_);
  client_->test(url, token, [self = QPointer(this), url, token](auto result) {
    if (!self) return;
    self->busy_ = false;
    // A failed test stores nothing and leaves both texts in place for another try.
    if (result.error) {
      self->error_ = result.error;
    } else {
      // A new server starts with neither switch chosen. keep() hands over the token before the
      // pane's copy is cleared, and by setting config_ it makes the render() below draw the
      // connected form.
      self->keep(HomeAssistantConfig{url, std::nullopt, std::nullopt}, token);
      self->token_.clear();
      self->switches_.clear();
      // The test's answer already carries the switches, so no separate load is needed here.
      for (const auto& entity : result.switches) {
        self->switches_.push_back({entity.id, entity.name});
      }
    }
    self->render();
  });
}

// Precondition: config_ holds a value; the address and the pickers dereference it without a test.
void HomeAssistantPane::connectedForm() {
  bodyColumn_->addWidget(
      Sections::group("",
                      {FormRows::row("Status", "", statusLine(), body_),
                       FormRows::row("Address", "", TextStyle::plainLabel(config_->url), body_)},
                      body_, 0));
  bodyColumn_->addWidget(FormRows::footer(
      "The Mac connects to Home Assistant; Home Assistant never needs to reach the Mac.", body_));
  bodyColumn_->addWidget(Sections::group(
      "Switches",
      {FormRows::row("Displays switch", "",
                     switchPicker("haDisplays", &HomeAssistantConfig::displaysEntity), body_),
       FormRows::row("Game Mode switch", "",
                     switchPicker("haGameMode", &HomeAssistantConfig::gameModeEntity), body_)},
      body_, 0));
  bodyColumn_->addWidget(FormRows::footer(
      "Input booleans that stay in step with the Mac both ways: turning one off sleeps the "
      "displays, and the Game Mode switch follows the console monitor. Put them on HomeKit and "
      "Siri can do it too.",
      body_));
  auto* disconnect = new QPushButton("Disconnect\u2026");
  disconnect->setObjectName("haDisconnect");
  connect(disconnect, &QPushButton::clicked, this, [this] { disconnectFromServer(); });
  bodyColumn_->addWidget(Sections::group("", {disconnect}, body_, 0));
}

QWidget* HomeAssistantPane::statusLine() {
  auto* statusLine = new QWidget;
  auto* statusRow = new QHBoxLayout(statusLine);
  statusRow->setContentsMargins(0, 0, 0, 0);
  statusRow->setSpacing(6);
  auto* dot = new QLabel(statusLine);
  auto* status = TextStyle::plainLabel("", false, statusLine);
  status->setObjectName("haStatus");
  statusRow->addWidget(dot);
  statusRow->addWidget(status);
  // Holds the client through a QPointer of its own, because a timer that runs on after the
  // client's end must find null rather than a dangling pointer.
  auto showStatus = [client = QPointer(client_), status, dot] {
    if (!client) return;
    status->setText(qs(Model::status(client->connected(), client->problem())));
    dot->setPixmap(Symbols::image(
        "circle.fill", client->connected() ? Colors::system("green") : Colors::warning(), 10));
  };
  // Fills the line at once; otherwise it would stay blank until the first tick.
  showStatus();
  // The client announces no change, so its state is read again every 2 s.
  auto* poll = new QTimer(status);
  poll->setInterval(std::chrono::seconds(2));
  // The timer is a child of the status label, which is also the connection's context, so polling
  // ends with the label.
  connect(poll, &QTimer::timeout, status, showStatus);
  poll->start();
  return statusLine;
}

// The pointer to member tells which of the two entities the box reads and writes, so one function
// serves both pickers. Needs config_ to hold a value.
QComboBox* HomeAssistantPane::switchPicker(const char* name,
                                           std::optional<std::string> HomeAssistantConfig::*field) {
  auto* box = new QComboBox;
  box->setObjectName(name);
  for (const auto& option :
       Model::options(switches_, config_->displaysEntity, config_->gameModeEntity)) {
    // The choice without an id carries an invalid QVariant, which the handler below turns back
    // into an empty optional.
    box->addItem(qs(option.label), option.id ? QVariant(qs(*option.id)) : QVariant());
    // Compares optionals, and two empty ones are equal, so an unset field selects the choice
    // without an id. The item just added is the last: after the third one count() is 3 and index 2
    // is selected.
    if (option.id == (*config_).*field) box->setCurrentIndex(box->count() - 1);
  }
  // activated is emitted for the user's choices and not for setCurrentIndex(), so drawing the box
  // never stores anything.
  connect(box, &QComboBox::activated, this, [this, box, field](int index) {
    if (!config_) return;
    auto chosen = box->itemData(index);
    // Starts from the configuration as it is at the moment of choosing, so a choice made in the
    // other picker since the drawing is kept.
    auto config = *config_;
    config.*field = chosen.isValid() ? std::optional<std::string>(chosen.toString().toStdString())
                                     : std::nullopt;
    // The token is left out because it doesn't change. No redraw follows, as the box already shows
    // the choice.
    keep(config, std::nullopt);
  });
  return box;
}

void HomeAssistantPane::disconnectFromServer() {
  Confirmation question{Confirmation::Style::critical, "Disconnect Home Assistant?",
                        "Tavlo forgets the address and the token.", "Disconnect", true};
  bool confirmed =
      actions_.confirm ? actions_.confirm(question) : DeviceRow::askWithAlert(question, window());
  // Everything is left as it was until the user agrees.
  if (!confirmed) return;
  // Empties config_, so the render() at the end draws the setup form. The switch list and the
  // token go before that, so nothing of the old server but its address is shown.
  keep(std::nullopt, std::nullopt);
  switches_.clear();
  token_.clear();
  render();
}

void HomeAssistantPane::showFound() {
  // What a drawing replaced is no longer the pane's, so only the form shown now is found.
  auto* buttons = findChild<QWidget*>("haFound");
  if (!buttons) return;
  // Deleted at once, which takes the old buttons out of the layout before the new ones are added.
  for (auto* old : buttons->findChildren<QPushButton*>(Qt::FindDirectChildrenOnly)) delete old;
  for (const auto& found : found_) {
    auto* button = new QPushButton(qs(found), buttons);
    buttons->layout()->addWidget(button);
    // The address is copied into the handler because a later answer replaces found_. The field is
    // looked up at the click, since a redraw may have put a new one in its place.
    connect(button, &QPushButton::clicked, this, [this, found] {
      if (auto* address = findChild<QLineEdit*>("haAddress")) address->setText(qs(found));
    });
  }
  // The row the buttons sit in.
  buttons->parentWidget()->setVisible(!found_.empty());
}

void HomeAssistantPane::browse() {
  // The setup form calls this at each drawing; one browse serves them all.
  if (browse_) return;
  browse_ = new BonjourBrowse(this);
  auto* context = browse_;
  // On the browser's thread: the addresses go over to the GUI thread. The context is the pane's
  // child, so a queued call never reaches a pane that is gone.
  auto reply = [this, context](const auto& services) {
    // Works on the answer and a local copy alone. found_ and the widgets are touched inside the
    // queued call, on the GUI thread.
    auto addresses = Model::foundAddresses(services);
    auto show = [this, addresses] {
      found_ = addresses;
      showFound();
    };
    QMetaObject::invokeMethod(context, show, Qt::QueuedConnection);
  };
  // browse_ is set by now even when the start fails, so a failed browse isn't tried again while
  // the pane lives.
  auto started = platform::dnssd::browse(Model::kServiceType, reply);
  // Without the system's DNS-SD service nothing is found, and the row stays hidden.
  if (started.index() == 0) context->browser = std::move(std::get<0>(started));
}

void HomeAssistantPane::loadSwitches() {
  auto token = HomeAssistantConfig::token();
  if (!client_ || !config_ || !token) return;
  // Numbers this request. If requests 1 and 2 are both under way, loads_ is 2, so the answer to 1
  // is dropped whichever arrives first.
  uint64_t load = ++loads_;
  client_->test(config_->url, *token, [self = QPointer(this), load](auto result) {
    if (!self || load != self->loads_) return;
    self->switches_.clear();
    for (const auto& entity : result.switches) self->switches_.push_back({entity.id, entity.name});
    self->render();
  });
}

// Without a client neither side changes, so the pane doesn't take on a configuration that was
// never handed over. An empty configuration means disconnected.
void HomeAssistantPane::keep(const std::optional<HomeAssistantConfig>& config,
                             const std::optional<std::string>& token) {
  if (!client_) return;
  client_->reconfigure(config, token);
  config_ = config;
}

}  // namespace tavlo
