/*
 * Draws the Game Mode form from the monitor settings draft and sends the user's changes back into
 * that draft. render() empties the body and builds it again from the top: the switch, then, once
 * there is a game monitor, the console's rows, the rows for the time of play and the Home
 * Assistant row. The controls' callbacks change the draft rather than members of the pane, so the
 * draft stays the one source of what is drawn. The two group builders dereference the optional
 * game mode without a test and rely on render() to call them at the right time.
 */
#include "Mac/UI/Settings/GameModePane.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/Sections.h"
#include "Mac/UI/Settings/FormRows.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"

namespace tavlo {
namespace {

// A change of the game mode's fields; dropped while there is no game mode.
void changeGameMode(MonitorSettings& settings, const std::function<void(GameModeConfig&)>& change) {
  // Tested when the change runs, not when the control was drawn, so a late callback can't bring a
  // switched-off game mode back.
  if (settings.gameMode) change(*settings.gameMode);
}

}  // namespace

GameModePane::GameModePane(MonitorSettingsDraft& draft, HomeAssistant* homeAssistant,
                           QWidget* parent)
    : MonitorDraftPane(draft, "Game Mode",
                       "One tap on your iPhone hands a monitor to a console, and another brings "
                       "it back to the Mac.",
                       "gamecontroller.fill", "purple", parent),
      homeAssistant_(homeAssistant) {
  // A null client is allowed and leaves nothing to connect to.
  if (homeAssistant) {
    connect(homeAssistant, &QObject::destroyed, this, [this] { homeAssistant_ = nullptr; });
  }
  // Comes last because render() is virtual and reads homeAssistant_: nothing may draw before this
  // class's part is constructed.
  follow();
}

// The inner function holds `change` by reference, so this relies on the draft running it before
// edit() returns.
void GameModePane::edit(const std::function<void(GameModeConfig&)>& change) {
  draft_.edit([&](MonitorSettings& all) { changeGameMode(all, change); });
}

void GameModePane::render() {
  Sections::clear(bodyColumn_);
  const MonitorSettings& settings = draft_.value();
  auto monitors = GameModePaneModel::monitors(settings);
  // The switch has no flag of its own: it is on while the optional game mode holds a value. It
  // hands the whole settings to the model, since edit() would drop the change that turns an absent
  // game mode on.
  auto* on = FormRows::toggle("gameMode", settings.gameMode.has_value(), [this](bool on) {
    draft_.edit([on](MonitorSettings& all) { GameModePaneModel::setOn(all, on); });
  });
  // Without a monitor there is nothing to hand over, so the switch is disabled and the footer
  // below tells why.
  on->setEnabled(!monitors.empty());
  bodyColumn_->addWidget(
      Sections::group("", {FormRows::row("Game Mode", "", on, body_)}, body_, 0));
  if (monitors.empty()) {
    auto* footer = FormRows::footer(
        "Game Mode needs a monitor Tavlo can control (Settings \u203A Monitors).", body_);
    footer->setObjectName("gameModeFooter");
    bodyColumn_->addWidget(footer);
  }
  const MonitorConfig* game = GameModePaneModel::gameMonitor(settings);
  // Ends the drawing at the switch and its footer; the groups below need both the monitor and a
  // game mode that holds a value.
  if (!game) return;
  bodyColumn_->addWidget(consoleGroup(settings, *game));
  bodyColumn_->addWidget(whilePlaying(settings, *game));
  bodyColumn_->addWidget(
      FormRows::footer("The other monitor becomes the main display and takes over the windows, "
                       "and they go back when you're done.",
                       body_));

  // Stays empty both without a client and with a client that isn't set up, so a single test below
  // covers the two cases.
  std::optional<HomeAssistantConfig> config;
  if (homeAssistant_) config = homeAssistant_->config();
  if (config && config->gameModeEntity) {
    auto* entity = TextStyle::plainLabel(*config->gameModeEntity, false, body_);
    entity->setObjectName("haFollows");
    TextStyle::secondary(entity);
    bodyColumn_->addWidget(
        Sections::group("Home Assistant", {FormRows::row("Follows", "", entity, body_)}, body_, 0));
  }
}

// Precondition: settings.gameMode holds a value.
QWidget* GameModePane::consoleGroup(const MonitorSettings& settings, const MonitorConfig& game) {
  const GameModeConfig& gameMode = *settings.gameMode;
  std::vector<std::pair<std::string, std::string>> names;
  // The id goes first and the name second. The current choice is given as an id and the picked one
  // comes back as an id, so two monitors of the same name remain separate choices.
  for (const auto* monitor : GameModePaneModel::monitors(settings))
    names.emplace_back(monitor->id, monitor->name);
  return Sections::group(
      "Console",
      {FormRows::row("Name", "",
                     textField("consoleName", gameMode.consoleName, "PS5, Xbox, Switch\u2026",
                               [this](const std::string& text) {
                                 // typed() takes a change of the whole settings, as the draft
                                 // does, so the test for a missing game mode is applied here
                                 // through changeGameMode().
                                 typed([&](MonitorSettings& all) {
                                   changeGameMode(all, [&](GameModeConfig& config) {
                                     config.consoleName = text;
                                   });
                                 });
                               }),
                     body_),
       FormRows::row("Monitor", "",
                     picker<std::string>("gameMonitor", names, gameMode.monitorId,
                                         [this](const std::string& id) {
                                           edit([&](GameModeConfig& config) {
                                             GameModePaneModel::chooseMonitor(config, id);
                                           });
                                         }),
                     body_),
       FormRows::row("On input", "",
                     picker<int>("consoleInput", GameModePaneModel::consoleInputs(game),
                                 gameMode.consoleInput,
                                 [this](const int& code) {
                                   // The inputs on offer were read for the monitor drawn now;
                                   // choosing another monitor calls for a new list.
                                   edit([code](GameModeConfig& config) {
                                     config.consoleInput = code;
                                   });
                                 }),
                     body_)},
      body_, 0);
}

QWidget* GameModePane::whilePlaying(const MonitorSettings& settings, const MonitorConfig& game) {
  const GameModeConfig& gameMode = *settings.gameMode;
  auto* fence = FormRows::toggle("fenceMouse", gameMode.fenceMouse, [this](bool on) {
    edit([on](GameModeConfig& config) { config.fenceMouse = on; });
  });
  // Keeping the pointer away needs a monitor that takes over. Clearing takeoverId leaves
  // fenceMouse as it was: with fenceMouse true and no takeover, the switch is drawn on but
  // disabled, and choosing a takeover monitor enables it, still on.
  fence->setEnabled(gameMode.takeoverId.has_value());
  return Sections::group(
      "While you play",
      {FormRows::row(
           "Move its windows to", "",
           picker<std::optional<std::string>>(
               "takeover", GameModePaneModel::takeoverChoices(settings, game), gameMode.takeoverId,
               [this](const std::optional<std::string>& id) {
                 // An empty id is a real choice here, meaning no monitor takes over, and is stored
                 // as such.
                 edit([&](GameModeConfig& config) { config.takeoverId = id; });
               }),
           body_),
       FormRows::row("Keep the pointer off it", "", fence, body_)},
      body_, 0);
}

}  // namespace tavlo
