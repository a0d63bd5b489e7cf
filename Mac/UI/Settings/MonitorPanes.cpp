// The settings window's Monitors and Game Mode panes: both edit the shared monitor settings draft,
// take the controller's settings each time they are shown, and draw themselves again whenever the
// draft changes.

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Monitors/Mccs.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "Mac/UI/Settings/PaneHeader.h"
#include "Mac/UI/Settings/SettingsWindow.h"

namespace tavlo {
namespace {

// Each pane is a render closure that clears the body column and builds its rows again from the
// draft's value, so what a row shows comes straight from the settings. Switches and pickers write
// through `draft.edit`, whose change signal triggers the next drawing. Text fields write through
// the function `follow` returns, which holds that drawing back. That function exists only after
// the first drawing, so each pane keeps it in a shared cell, `typed`, which it fills last and its
// fields read when the user types. Handlers find monitors and inputs by id or code, since
// references into the draft may not last until the user acts.
constexpr int kFieldWidth = 240;

// QString reads the bytes as UTF-8, and `toStdString` writes UTF-8 back, so accented names survive
// the round trip.
QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

// Draws `render` now and after every change of `draft` but those typed into the pane's own
// fields (drawing the pane again would take the field from under the user's fingers). Returns
// how a field reports what was typed.
std::function<void(const std::function<void(MonitorSettings&)>&)> follow(
    MonitorSettingsDraft& draft, QWidget* body, std::function<void()> render) {
  // The pane is shown: it starts from what the controller holds now.
  draft.reload();
  // On the heap because the slot and the returned function share it after this call has ended. It
  // belongs to one pane: another pane following the same draft still redraws while this one is
  // typed into.
  auto typing = std::make_shared<bool>(false);
  // `body` is the context object, so the connection, and the copy of `render` it holds, go away
  // with the pane's body. The flag works only because the signal arrives while `edit` is still
  // running; a queued connection would find it already reset.
  QObject::connect(&draft, &MonitorSettingsDraft::changed, body, [typing, render] {
    if (!*typing) render();
  });
  // Runs before the caller has the returned function, so `render` may store the cell for it in
  // handlers but must not call it while drawing.
  render();
  // Holds the draft by reference, so the draft has to outlive the pane's fields.
  return [&draft, typing](const std::function<void(MonitorSettings&)>& change) {
    *typing = true;
    draft.edit(change);
    *typing = false;
  };
}

// The object name is how the field is found again after a redraw, so it has to be unique within
// the window.
QLineEdit* textField(const std::string& name, const std::string& text,
                     const std::string& placeholder,
                     std::function<void(const std::string&)> typed) {
  auto* edit = new QLineEdit(qs(text));
  edit->setObjectName(qs(name));
  edit->setPlaceholderText(qs(placeholder));
  edit->setMinimumWidth(kFieldWidth);
  // `textEdited` fires for the user's edits only, not for `setText`, so filling a field from code
  // never writes back to the draft.
  QObject::connect(edit, &QLineEdit::textEdited, edit,
                   [typed = std::move(typed)](const QString& now) { typed(now.toStdString()); });
  return edit;
}

// A picker of `choices`, showing the one whose tag is `current` (none when no tag is), and handing
// the tag the user picks to `picked`.
template <class Tag>
QComboBox* picker(const std::string& name, const std::vector<std::pair<Tag, std::string>>& choices,
                  const Tag& current, std::function<void(const Tag&)> picked) {
  auto* box = new QComboBox;
  box->setObjectName(qs(name));
  box->setMinimumWidth(kFieldWidth);
  for (const auto& [tag, text] : choices) box->addItem(qs(text));
  // Qt selects the first item added to an empty box. Without this reset, a stored tag missing from
  // the choices would look like the first choice: a console input of 17 offered only 16 must show
  // blank, not 16.
  box->setCurrentIndex(-1);
  for (std::size_t i = 0; i < choices.size(); ++i) {
    if (choices[i].first == current) box->setCurrentIndex(int(i));
  }
  // `activated` fires only when the user picks, unlike `currentIndexChanged`, so setting the index
  // while drawing can't start another edit and redraw. The choices are copied because callers pass
  // lists that end with the drawing.
  QObject::connect(box, &QComboBox::activated, box,
                   [choices, picked = std::move(picked)](int index) {
                     if (index >= 0 && std::size_t(index) < choices.size())
                       picked(choices[index].first);
                   });
  return box;
}

// Both panes get their draft here, so without a given one they share the same edits, including
// those not yet applied.
MonitorSettingsDraft& draftOr(MonitorSettingsDraft* given) {
  return given ? *given : MonitorSettingsDraft::shared();
}

// Changes the first monitor with `id` in `settings`.
void changeMonitor(MonitorSettings& settings, const std::string& id,
                   const std::function<void(MonitorConfig&)>& change) {
  // An id that is no longer in the list changes nothing, which covers a handler that fires after
  // its monitor has gone.
  for (auto& monitor : settings.monitors) {
    if (monitor.id == id) {
      change(monitor);
      return;
    }
  }
}

// A change of the game mode's fields; dropped while there is no game mode.
void changeGameMode(MonitorSettings& settings, const std::function<void(GameModeConfig&)>& change) {
  if (settings.gameMode) change(*settings.gameMode);
}

}  // namespace

QWidget* SettingsWindow::monitorsPane() {
  using Power = MonitorConfig::PowerControl;
  MonitorSettingsDraft& draft = draftOr(actions_.monitorDraft);
  // Read once when the pane is built, so redraws keep this answer even if the installation changes
  // meanwhile.
  bool betterDisplay = actions_.betterDisplayInstalled();
  auto frame = PaneFrame::make(
      "Monitors",
      "Switch inputs and change brightness, volume and power of your external monitors from your "
      "iPhone.",
      "display.2", "indigo");
  // Whether a rescan is under way; the pane's own, so a pane built later starts idle.
  auto scanning = std::make_shared<bool>(false);
  // Turns null when the pane is deleted, which can happen while a rescan is still running.
  QPointer<QWidget> alive(frame.pane);
  auto typed =
      std::make_shared<std::function<void(const std::function<void(MonitorSettings&)>&)>>();
  // Held by pointer so that the Look Again handler, created inside the function, can run the whole
  // function again.
  auto render = std::make_shared<std::function<void()>>();
  // The draft's connection owns the drawing; the drawing only refers back to itself.
  std::weak_ptr<std::function<void()>> again = render;
  *render = [&draft, betterDisplay, frame, scanning, alive, typed, again] {
    Sections::clear(frame.bodyColumn);
    QWidget* body = frame.body;
    // A reference into the draft, good for this drawing only. Handlers below copy the ids, codes
    // and member pointers they need.
    const MonitorSettings& settings = draft.value();
    // For switches and pickers, whose change can alter other rows: picking another Mac input moves
    // the "(this Mac)" mark, and the redraw shows it.
    auto edit = [&draft](const std::string& id, std::function<void(MonitorConfig&)> change) {
      draft.edit([&](MonitorSettings& all) { changeMonitor(all, id, change); });
    };
    auto type = [typed](const std::string& id, std::function<void(MonitorConfig&)> change) {
      (*typed)([&](MonitorSettings& all) { changeMonitor(all, id, change); });
    };

    // The label and the enabled state both come from `scanning`, so a second rescan can't be
    // started from the button while one is under way.
    auto* look = new QPushButton(*scanning ? "Looking\u2026" : "Look Again");
    look->setObjectName("lookAgain");
    look->setEnabled(!*scanning);
    QObject::connect(look, &QPushButton::clicked, body, [&draft, scanning, alive, again] {
      *scanning = true;
      // Draws at once to show the busy button, since setting `scanning` alone doesn't change the
      // draft and so brings no redraw.
      if (auto render = again.lock()) (*render)();
      // The callback draws by itself instead of waiting for the draft's signal, so the button
      // comes back even when the rescan finds nothing new. It does nothing once the pane or its
      // drawing is gone.
      draft.rescan([scanning, alive, again] {
        auto render = again.lock();
        if (!alive || !render) return;
        *scanning = false;
        (*render)();
      });
    });
    auto* found =
        settings.monitors.empty()
            ? FormRows::row("No monitors found",
                            "External monitors on USB-C, DisplayPort or HDMI usually "
                            "answer; built-in screens and AirPlay don't.",
                            look, body)
            : FormRows::row(MonitorsPaneModel::countText(settings.monitors.size()), "", look, body);
    found->setObjectName("monitorsFound");
    frame.bodyColumn->addWidget(Sections::group("", {found}, body, 0));
    frame.bodyColumn->addWidget(FormRows::footer(
        "Tavlo asks each monitor what it supports (DDC). Rename monitors and inputs as you like: "
        "your iPhone shows these names.",
        body));

    // Disabled monitors are listed and counted too; otherwise there would be no switch to turn
    // them back on.
    for (const auto& monitor : settings.monitors) {
      const std::string id = monitor.id;
      std::vector<QWidget*> rows;
      rows.push_back(FormRows::row("Control from iPhone", "",
                                   FormRows::toggle(("enabled-" + id).c_str(), monitor.enabled,
                                                    [edit, id](bool on) {
                                                      edit(id, [on](MonitorConfig& config) {
                                                        config.enabled = on;
                                                      });
                                                    }),
                                   body));
      // Turning a monitor off only hides these rows. Its names, inputs and power choice stay in
      // the draft and reappear when it is turned on again.
      if (monitor.enabled) {
        struct Text {
          const char* title;
          const char* name;
          std::string MonitorConfig::*field;
          const char* placeholder;
        };
        // `"-" + id` is in parentheses so that a string is built first; `name + "-"` would try to
        // add two pointers. The member pointer lets one loop body serve both fields.
        for (auto [title, name, field, placeholder] :
             {Text{"Name", "name", &MonitorConfig::name, ""},
              Text{"Where it sits", "role", &MonitorConfig::role, "Main, Left, Right\u2026"}}) {
          rows.push_back(FormRows::row(title, "",
                                       textField(name + ("-" + id), monitor.*field, placeholder,
                                                 [type, id, field](const std::string& text) {
                                                   type(id, [&](MonitorConfig& config) {
                                                     config.*field = text;
                                                   });
                                                 }),
                                       body));
        }
        // Shows connector names rather than the user's labels, so the choices stay recognisable
        // when a label is renamed or empty. The tag stored is the input code.
        std::vector<std::pair<int, std::string>> connectors;
        for (const auto& input : monitor.inputs)
          connectors.emplace_back(input.code, input.connector);
        rows.push_back(FormRows::row("This Mac is on", "",
                                     picker<int>("macInput-" + id, connectors, monitor.macInput,
                                                 [edit, id](const int& code) {
                                                   edit(id, [code](MonitorConfig& config) {
                                                     config.macInput = code;
                                                   });
                                                 }),
                                     body));
        for (const auto& input : monitor.inputs) {
          int code = input.code;
          // The code goes into the object name in decimal, so input 0x11 of `desk` is
          // `label-desk-17`. An erased label is stored empty, and the field then shows the
          // connector as its placeholder.
          rows.push_back(FormRows::row(
              MonitorsPaneModel::inputTitle(monitor, input), "",
              textField("label-" + id + "-" + std::to_string(code), input.label, input.connector,
                        [type, id, code](const std::string& text) {
                          type(id, [&](MonitorConfig& config) {
                            // Looks the input up by code when the user types, not by its position
                            // at drawing time, so a list that has changed since can't send the
                            // text to another input.
                            for (auto& each : config.inputs) {
                              if (each.code == code) {
                                each.label = text;
                                break;
                              }
                            }
                          });
                        }),
              body));
        }
        struct Offer {
          const char* title;
          const char* name;
          bool MonitorConfig::*field;
        };
        for (auto [title, name, field] :
             {Offer{"Brightness", "brightness", &MonitorConfig::brightness},
              Offer{"Speaker volume", "volume", &MonitorConfig::volume}}) {
          rows.push_back(FormRows::row(title, "",
                                       FormRows::toggle((name + ("-" + id)).c_str(), monitor.*field,
                                                        [edit, id, field](bool on) {
                                                          edit(id,
                                                               [on, field](MonitorConfig& config) {
                                                                 config.*field = on;
                                                               });
                                                        }),
                                       body));
        }
        // The current choice is passed along with the installed flag so that a stored
        // BetterDisplay stays on offer when it isn't installed. Once another choice is made, the
        // redraw drops it: three choices become two.
        rows.push_back(FormRows::row(
            "Power", "",
            picker<Power>("power-" + id,
                          MonitorsPaneModel::powerChoices(monitor.power, betterDisplay),
                          monitor.power,
                          [edit, id](const Power& power) {
                            edit(id, [power](MonitorConfig& config) { config.power = power; });
                          }),
            body));
        if (monitor.power == Power::ddc) {
          auto* warning = IconLabel::warning(
              "Some monitors can't be woken over DDC once in standby and need their power "
              "button. Try it once with the monitor in reach.");
          warning->setObjectName(qs("powerWarning-" + id));
          TextStyle::subheadline(warning->text());
          rows.push_back(warning);
        }
      }
      // Titled from `match`, not from the editable name, so the title can't go stale while the
      // user types a name and redraws are held back.
      auto* section = Sections::group(Mccs::friendlyName(monitor.match), rows, body, 0);
      section->setObjectName(qs("monitor-" + id));
      frame.bodyColumn->addWidget(section);
    }
  };
  *typed = follow(draft, frame.body, [render] { (*render)(); });
  return frame.pane;
}

QWidget* SettingsWindow::gameModePane() {
  MonitorSettingsDraft& draft = draftOr(actions_.monitorDraft);
  // The drawing may outlive the client (a pane waiting to be deleted), and then leaves it out.
  QPointer<HomeAssistant> homeAssistant = actions_.homeAssistant;
  auto frame = PaneFrame::make(
      "Game Mode",
      "One tap on your iPhone hands a monitor to a console, and another brings it back to the "
      "Mac.",
      "gamecontroller.fill", "purple");
  auto typed =
      std::make_shared<std::function<void(const std::function<void(MonitorSettings&)>&)>>();
  // A plain closure is enough here, as no handler has to call the drawing directly; edits reach it
  // through the draft's signal.
  auto render = [&draft, homeAssistant, frame, typed] {
    Sections::clear(frame.bodyColumn);
    QWidget* body = frame.body;
    const MonitorSettings& settings = draft.value();
    // Holds the enabled monitors as pointers into the draft's settings, so it must not be kept in
    // a handler.
    auto monitors = GameModePaneModel::monitors(settings);
    auto edit = [&draft](std::function<void(GameModeConfig&)> change) {
      draft.edit([&](MonitorSettings& all) { changeGameMode(all, change); });
    };

    // Goes to the draft directly because `edit` drops changes while there is no game mode, and so
    // could never switch it on.
    auto* on = FormRows::toggle("gameMode", settings.gameMode.has_value(), [&draft](bool on) {
      draft.edit([on](MonitorSettings& all) { GameModePaneModel::setOn(all, on); });
    });
    // With no enabled monitor the switch is greyed but still shows the stored state, so a saved
    // set-up appears as on and is not erased.
    on->setEnabled(!monitors.empty());
    frame.bodyColumn->addWidget(
        Sections::group("", {FormRows::row("Game Mode", "", on, body)}, body, 0));
    if (monitors.empty()) {
      auto* footer = FormRows::footer(
          "Game Mode needs a monitor Tavlo can control (Settings \u203A Monitors).", body);
      footer->setObjectName("gameModeFooter");
      frame.bodyColumn->addWidget(footer);
    }
    // Null both when the mode is off and when no monitor is enabled, which is what makes the
    // dereference of `gameMode` below valid. If the stored monitor is disabled but another is
    // enabled, it returns that other one, and the rows describe it without changing the stored id.
    const MonitorConfig* game = GameModePaneModel::gameMonitor(settings);
    if (!game) return;
    const GameModeConfig& gameMode = *settings.gameMode;

    std::vector<std::pair<std::string, std::string>> names;
    // Only enabled monitors are offered. With `gone` stored and just `other` enabled, the picker
    // lists one monitor and shows none as chosen until the user picks.
    for (const auto* monitor : monitors) names.emplace_back(monitor->id, monitor->name);
    frame.bodyColumn->addWidget(Sections::group(
        "Console",
        {FormRows::row("Name", "",
                       textField("consoleName", gameMode.consoleName, "PS5, Xbox, Switch\u2026",
                                 [typed](const std::string& text) {
                                   (*typed)([&](MonitorSettings& all) {
                                     changeGameMode(all, [&](GameModeConfig& config) {
                                       config.consoleName = text;
                                     });
                                   });
                                 }),
                       body),
         FormRows::row("Monitor", "",
                       picker<std::string>("gameMonitor", names, gameMode.monitorId,
                                           [edit](const std::string& id) {
                                             // Capturing by reference is enough because `edit`
                                             // runs the change before it returns. `chooseMonitor`
                                             // also clears the takeover when it is the monitor
                                             // being picked: with takeover `second`, picking
                                             // `second` leaves none. The console input is kept, so
                                             // "On input" may turn blank.
                                             edit([&](GameModeConfig& config) {
                                               GameModePaneModel::chooseMonitor(config, id);
                                             });
                                           }),
                       body),
         FormRows::row("On input", "",
                       picker<int>("consoleInput", GameModePaneModel::consoleInputs(*game),
                                   gameMode.consoleInput,
                                   [edit](const int& code) {
                                     edit([code](GameModeConfig& config) {
                                       config.consoleInput = code;
                                     });
                                   }),
                       body)},
        body, 0));

    // Without a takeover monitor the switch is only disabled. Its value stays in the draft and
    // applies again once a takeover is picked.
    auto* fence = FormRows::toggle("fenceMouse", gameMode.fenceMouse, [edit](bool on) {
      edit([on](GameModeConfig& config) { config.fenceMouse = on; });
    });
    fence->setEnabled(gameMode.takeoverId.has_value());
    frame.bodyColumn->addWidget(Sections::group(
        "While you play",
        {FormRows::row("Move its windows to", "",
                       picker<std::optional<std::string>>(
                           "takeover", GameModePaneModel::takeoverChoices(settings, *game),
                           gameMode.takeoverId,
                           [edit](const std::optional<std::string>& id) {
                             // An empty optional is a real choice here, "Leave them", and not the
                             // picker's blank state, which means that the stored id isn't on
                             // offer.
                             edit([&](GameModeConfig& config) { config.takeoverId = id; });
                           }),
                       body),
         FormRows::row("Keep the pointer off it", "", fence, body)},
        body, 0));
    frame.bodyColumn->addWidget(
        FormRows::footer("The other monitor becomes the main display and takes over the windows, "
                         "and they go back when you're done.",
                         body));

    // Read anew at each drawing, but only the draft triggers one, so a change to the Home
    // Assistant settings alone appears at the next redraw.
    std::optional<HomeAssistantConfig> config;
    if (homeAssistant) config = homeAssistant->config();
    if (config && config->gameModeEntity) {
      auto* entity = TextStyle::plainLabel(*config->gameModeEntity, false, body);
      entity->setObjectName("haFollows");
      TextStyle::secondary(entity);
      frame.bodyColumn->addWidget(
          Sections::group("Home Assistant", {FormRows::row("Follows", "", entity, body)}, body, 0));
    }
  };
  *typed = follow(draft, frame.body, render);
  return frame.pane;
}

}  // namespace tavlo
