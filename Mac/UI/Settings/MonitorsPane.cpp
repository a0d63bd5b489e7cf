/*
 * Draws the draft's monitors as rows of controls and sends what the user does in them back to the
 * draft. `render` builds all rows anew from `draft_.value()`, so no row has to be kept up to date.
 * The controls' callbacks hold a monitor's id and an input's code rather than references, and look
 * the item up again when they run. Toggles and pickers go through `edit`, text fields through
 * `type`.
 */
#include "Mac/UI/Settings/MonitorsPane.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/Monitors/Mccs.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"

namespace tavlo {
namespace {

using Power = MonitorConfig::PowerControl;

// Changes the first monitor with `id` in `settings`.
void changeMonitor(MonitorSettings& settings, const std::string& id,
                   const std::function<void(MonitorConfig&)>& change) {
  // An id that is no longer there changes nothing, which can happen when the settings moved on
  // after the rows were drawn. The draft then gets an equal value from `edit` and stays silent.
  for (auto& monitor : settings.monitors) {
    if (monitor.id == id) {
      change(monitor);
      return;
    }
  }
}

}  // namespace

MonitorsPane::MonitorsPane(MonitorSettingsDraft& draft, bool betterDisplay, QWidget* parent)
    : MonitorDraftPane(draft, "Monitors",
                       "Switch inputs and change brightness, volume and power of your external "
                       "monitors from your iPhone.",
                       "display.2", "indigo", parent),
      betterDisplay_(betterDisplay) {
  // A call of `render` during the base constructor would not reach this class, so following the
  // draft starts here, with `betterDisplay_` already set.
  follow();
}

void MonitorsPane::edit(const std::string& id, const std::function<void(MonitorConfig&)>& change) {
  // Capturing by reference is enough: the draft runs the change before its `edit` returns.
  draft_.edit([&](MonitorSettings& all) { changeMonitor(all, id, change); });
}

void MonitorsPane::type(const std::string& id, const std::function<void(MonitorConfig&)>& change) {
  // Kept apart from `edit` because drawing the pane again replaces the text fields, including the
  // one the user is typing in.
  typed([&](MonitorSettings& all) { changeMonitor(all, id, change); });
}

void MonitorsPane::render() {
  // Comes before anything is added, or the old rows would stay above the new ones.
  Sections::clear(bodyColumn_);
  // Refers to the draft's own value, so nothing called while drawing may change the draft.
  const MonitorSettings& settings = draft_.value();
  bodyColumn_->addWidget(Sections::group("", {foundRow(settings)}, body_, 0));
  bodyColumn_->addWidget(FormRows::footer(
      "Tavlo asks each monitor what it supports (DDC). Rename monitors and inputs as you like: "
      "your iPhone shows these names.",
      body_));
  for (const auto& monitor : settings.monitors) bodyColumn_->addWidget(monitorSection(monitor));
}

QWidget* MonitorsPane::foundRow(const MonitorSettings& settings) {
  auto* look = new QPushButton(scanning_ ? "Looking\u2026" : "Look Again");
  look->setObjectName("lookAgain");
  // Off while a scan runs, so a second click can't start another one beside it.
  look->setEnabled(!scanning_);
  connect(look, &QPushButton::clicked, this, [this] { lookAgain(); });
  auto* found =
      settings.monitors.empty()
          ? FormRows::row("No monitors found",
                          "External monitors on USB-C, DisplayPort or HDMI usually "
                          "answer; built-in screens and AirPlay don't.",
                          look, body_)
          : FormRows::row(MonitorsPaneModel::countText(settings.monitors.size()), "", look, body_);
  found->setObjectName("monitorsFound");
  return found;
}

void MonitorsPane::lookAgain() {
  // Set before drawing, since `foundRow` reads it for the button's text and state.
  scanning_ = true;
  render();
  // The draft calls back some seconds later, when the settings window may be closed. The
  // `QPointer` is null by then if the pane was destroyed, where a plain `this` would dangle.
  draft_.rescan([self = QPointer(this)] {
    if (!self) return;
    self->scanning_ = false;
    // Needed even though the draft has just reloaded: a scan that finds nothing new leaves the
    // draft unchanged and unannounced, and the button would go on saying "Looking…".
    self->render();
  });
}

QWidget* MonitorsPane::monitorSection(const MonitorConfig& monitor) {
  // A copy for the callbacks, which live as long as their controls. `monitor` is part of the
  // draft's value, and that is replaced at each change.
  const std::string id = monitor.id;
  std::vector<QWidget*> rows;
  rows.push_back(FormRows::row(
      "Control from iPhone", "",
      FormRows::toggle(
          ("enabled-" + id).c_str(), monitor.enabled,
          [this, id](bool on) { edit(id, [on](MonitorConfig& config) { config.enabled = on; }); }),
      body_));
  // Switching the monitor off only hides these rows; their values stay in the draft and are back
  // when it is switched on again.
  if (monitor.enabled) addSettings(rows, monitor);
  // Titled by `match` and not by `name`, so the heading stays put while the user types a new name.
  auto* section = Sections::group(Mccs::friendlyName(monitor.match), rows, body_, 0);
  section->setObjectName(QString::fromStdString("monitor-" + id));
  return section;
}

void MonitorsPane::addSettings(std::vector<QWidget*>& rows, const MonitorConfig& monitor) {
  const std::string id = monitor.id;
  // One row of the table below. The pointer to member lets a single loop both read the field for
  // display and write it in the callback.
  struct Text {
    const char* title;
    const char* name;
    std::string MonitorConfig::*field;
    const char* placeholder;
  };
  for (auto [title, name, field, placeholder] :
       {Text{"Name", "name", &MonitorConfig::name, ""},
        Text{"Where it sits", "role", &MonitorConfig::role, "Main, Left, Right\u2026"}}) {
    // The parentheses make `"-" + id` a string first, as `name + "-"` would try to add two
    // pointers. For the id "desk" the fields are called "name-desk" and "role-desk".
    rows.push_back(
        FormRows::row(title, "",
                      textField(name + ("-" + id), monitor.*field, placeholder,
                                [this, id, field](const std::string& text) {
                                  // `text` may be captured by reference in the inner lambda, which
                                  // has run by the time the callback returns.
                                  type(id, [&](MonitorConfig& config) { config.*field = text; });
                                }),
                      body_));
  }
  addInputs(rows, monitor);
  // The same scheme for the on/off fields; these are picked, not typed, so they go through `edit`.
  struct Offer {
    const char* title;
    const char* name;
    bool MonitorConfig::*field;
  };
  for (auto [title, name, field] : {Offer{"Brightness", "brightness", &MonitorConfig::brightness},
                                    Offer{"Speaker volume", "volume", &MonitorConfig::volume}}) {
    rows.push_back(FormRows::row(title, "",
                                 FormRows::toggle((name + ("-" + id)).c_str(), monitor.*field,
                                                  [this, id, field](bool on) {
                                                    edit(id, [on, field](MonitorConfig& config) {
                                                      config.*field = on;
                                                    });
                                                  }),
                                 body_));
  }
  addPower(rows, monitor);
}

void MonitorsPane::addInputs(std::vector<QWidget*>& rows, const MonitorConfig& monitor) {
  const std::string id = monitor.id;
  // The picker's choices: an input's code as the value, its connector as the text. The user's own
  // labels are not used here, so typing one leaves this list correct without drawing it again.
  std::vector<std::pair<int, std::string>> connectors;
  for (const auto& input : monitor.inputs) connectors.emplace_back(input.code, input.connector);
  rows.push_back(FormRows::row("This Mac is on", "",
                               picker<int>("macInput-" + id, connectors, monitor.macInput,
                                           [this, id](const int& code) {
                                             edit(id, [code](MonitorConfig& config) {
                                               config.macInput = code;
                                             });
                                           }),
                               body_));
  for (const auto& input : monitor.inputs) {
    // Copied for the callback, like `id`, because `input` does not outlast the draft's next
    // change.
    int code = input.code;
    rows.push_back(FormRows::row(
        MonitorsPaneModel::inputTitle(monitor, input), "",
        textField("label-" + id + "-" + std::to_string(code), input.label, input.connector,
                  [this, id, code](const std::string& text) {
                    type(id, [&](MonitorConfig& config) {
                      // Searched by code at the time of typing, not by the position the input had
                      // when the row was drawn, so the label reaches the right input even if the
                      // list has changed. If the code is gone, nothing happens.
                      for (auto& each : config.inputs) {
                        if (each.code == code) {
                          each.label = text;
                          break;
                        }
                      }
                    });
                  }),
        body_));
  }
}

void MonitorsPane::addPower(std::vector<QWidget*>& rows, const MonitorConfig& monitor) {
  const std::string id = monitor.id;
  rows.push_back(FormRows::row(
      "Power", "",
      picker<Power>("power-" + id, MonitorsPaneModel::powerChoices(monitor.power, betterDisplay_),
                    monitor.power,
                    [this, id](const Power& power) {
                      edit(id, [power](MonitorConfig& config) { config.power = power; });
                    }),
      body_));
  // Picking a power control draws the pane again, so the warning comes and goes with the choice.
  if (monitor.power == Power::ddc) {
    auto* warning = IconLabel::warning(
        "Some monitors can't be woken over DDC once in standby and need their power "
        "button. Try it once with the monitor in reach.");
    warning->setObjectName(QString::fromStdString("powerWarning-" + id));
    TextStyle::subheadline(warning->text());
    rows.push_back(warning);
  }
}

}  // namespace tavlo
