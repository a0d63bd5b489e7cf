#include "Mac/UI/Settings/MonitorsPane.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "Mac/HomeAssistant/HomeAssistantConfig.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/testing/MonitorWorld.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using testing::SettingsWindowTest;
using testing::spinUntil;

TEST(MonitorPaneModels, CountsTitlesAndChoices) {
  using Power = MonitorConfig::PowerControl;
  EXPECT_EQ(MonitorsPaneModel::countText(1), "1 monitor found");
  EXPECT_EQ(MonitorsPaneModel::countText(3), "3 monitors found");

  auto powers = [](Power current, bool installed) {
    std::vector<std::string> out;
    for (const auto& [power, text] : MonitorsPaneModel::powerChoices(current, installed))
      out.push_back(text);
    return out;
  };
  std::vector<std::string> two{"Not offered", "Standby over DDC"};
  std::vector<std::string> three{"Not offered", "Standby over DDC", "BetterDisplay"};
  EXPECT_EQ(powers(Power::none, false), two);
  EXPECT_EQ(powers(Power::ddc, false), two);
  EXPECT_EQ(powers(Power::betterDisplay, false), three) << "a choice made earlier stays offered";
  EXPECT_EQ(powers(Power::none, true), three);

  // The console's inputs leave out the Mac's; a label that is its connector's name shows once.
  auto game = testing::monitorConfig("desk", "D", "Desk");
  game.inputs = {
      {0x0F, "Mac", "DisplayPort"}, {0x11, "HDMI 1", "HDMI 1"}, {0x12, "Xbox", "HDMI 2"}};
  EXPECT_EQ(GameModePaneModel::consoleInputs(game),
            (std::vector<std::pair<int, std::string>>{{0x11, "HDMI 1"}, {0x12, "Xbox (HDMI 2)"}}));

  // Switched on: the first enabled monitor, its first input not the Mac's, or the Mac's when it
  // has no other.
  auto off = testing::monitorConfig("off", "O", "Off");
  off.enabled = false;
  auto only = testing::monitorConfig("only", "Y", "Only");
  only.inputs = {{0x0F, "Mac", "DisplayPort"}};
  MonitorSettings settings{{off, only, game}, std::nullopt};
  GameModePaneModel::setOn(settings, true);
  EXPECT_EQ(settings.gameMode, (GameModeConfig{"only", 0x0F, "Console", std::nullopt, true}));
  GameModePaneModel::setOn(settings, false);
  EXPECT_EQ(settings.gameMode, std::nullopt);
  settings.monitors = {off};
  GameModePaneModel::setOn(settings, true);
  EXPECT_EQ(settings.gameMode, std::nullopt) << "no enabled monitor: nothing to hand over";

  // Handing the console the takeover monitor leaves no monitor taking over from itself.
  GameModeConfig chosen{"desk", 0x11, "PS5", "side", false};
  GameModePaneModel::chooseMonitor(chosen, "side");
  EXPECT_EQ(chosen, (GameModeConfig{"side", 0x11, "PS5", std::nullopt, false}));
  chosen.takeoverId = "desk";
  GameModePaneModel::chooseMonitor(chosen, "third");
  EXPECT_EQ(chosen, (GameModeConfig{"third", 0x11, "PS5", "desk", false}));
}

// The Monitors and Game Mode panes over a monitor controller of simulated monitors.
class MonitorPanesTest : public SettingsWindowTest {
 protected:
  // The window goes before the draft its panes hold.
  ~MonitorPanesTest() override { window_.reset(); }

  void open(const MonitorSettings& settings, const char* pane) {
    world_.make(settings);
    monitorDraft_ = world_.draft.get();
    ASSERT_TRUE(defaults().set("settingsPane", platform::Plist::string(pane)));
    SettingsWindowTest::open();
    window_->show();
  }
  static platform::Defaults& defaults() { return platform::Defaults::standard(); }
  const MonitorSettings& draft() { return world_.draft->value(); }
  const MonitorConfig& draftMonitor(const std::string& id) {
    for (const auto& monitor : draft().monitors) {
      if (monitor.id == id) return monitor;
    }
    throw std::runtime_error("no monitor " + id);
  }
  // Every label text under `name`, in order.
  std::vector<std::string> texts(const char* name) {
    std::vector<std::string> out;
    auto* parent = child(name);
    if (!parent) return out;
    for (auto* label : parent->findChildren<QLabel*>()) {
      if (!label->text().isEmpty()) out.push_back(label->text().toStdString());
    }
    return out;
  }
  bool shows(const char* name, const std::string& text) {
    auto all = texts(name);
    return std::find(all.begin(), all.end(), text) != all.end();
  }
  std::vector<std::string> items(const char* name) {
    std::vector<std::string> out;
    auto* box = child<QComboBox>(name);
    for (int i = 0; box && i < box->count(); ++i) out.push_back(box->itemText(i).toStdString());
    return out;
  }
  // Picks `text` in the picker `name` as the user does.
  void pick(const char* name, const std::string& text) {
    auto* box = child<QComboBox>(name);
    ASSERT_TRUE(box) << name;
    int index = box->findText(QString::fromStdString(text));
    ASSERT_GE(index, 0) << text;
    box->setCurrentIndex(index);
    emit box->activated(index);
  }
  // Types `text` at the end of the field `name`, key by key. The field is not drawn anew while
  // the user types in it, so it keeps its focus and cursor.
  void type(const char* name, const std::string& text) {
    auto* field = child<QLineEdit>(name);
    ASSERT_TRUE(field) << name;
    field->setFocus();
    field->end(false);
    for (char key : text) {
      QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(QChar(key)));
      QApplication::sendEvent(field, &press);
      ASSERT_EQ(child<QLineEdit>(name), field) << "the field was replaced while typing";
    }
  }
  void erase(const char* name) {
    auto* field = child<QLineEdit>(name);
    ASSERT_TRUE(field) << name;
    field->setFocus();
    field->selectAll();
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(field, &press);
  }

  // Saves what the window shows once the widgets of the pane drawn anew are shown, which Qt does
  // at the next turn of the event loop.
  void screenshot(const std::string& name) {
    QCoreApplication::processEvents();
    testing::saveScreenshot(*window_, name);
  }

  testing::MonitorWorld world_{home_.path()};
};

constexpr const char* kDeskModel = "ZENTA U27Q";
constexpr const char* kDeskCapabilities =
    "(prot(monitor)type(lcd)model(U27Q)vcp(02 10 12 60(0F 11 12) 62 D6(01 04))mccs_ver(2.2))";

TEST_F(MonitorPanesTest, MonitorsPaneEditsEachMonitorAndSavesAfterThePause) {
  using Power = MonitorConfig::PowerControl;
  auto desk = testing::monitorConfig("desk", kDeskModel, "Desk");
  desk.role = "Main";
  desk.power = Power::ddc;
  auto side = testing::monitorConfig("side", "ACME SIDE 24", "Side");
  side.enabled = false;
  side.power = Power::betterDisplay;
  auto tv = testing::monitorConfig("tv", "LG TV", "TV");
  open({{desk, side, tv}, std::nullopt}, "monitors");
  EXPECT_EQ(window_->windowTitle(), "Monitors");
  EXPECT_TRUE(shows("monitorsFound", "3 monitors found")) << "the disabled one counts";
  EXPECT_EQ(child<QPushButton>("lookAgain")->text(), "Look Again");
  EXPECT_TRUE(shows("monitor-desk", "Zenta U27Q"));
  EXPECT_TRUE(shows("monitor-side", "Acme Side 24"));
  EXPECT_TRUE(shows("monitor-tv", "LG TV"));

  // The desk's editor: its values, the Mac's input marked, the warning for DDC standby.
  EXPECT_EQ(child<QLineEdit>("name-desk")->text(), "Desk");
  EXPECT_EQ(child<QLineEdit>("role-desk")->text(), "Main");
  EXPECT_EQ(child<QLineEdit>("role-desk")->placeholderText(), "Main, Left, Right…");
  EXPECT_EQ(child<QComboBox>("macInput-desk")->currentText(), "DisplayPort");
  EXPECT_EQ(items("macInput-desk"), (std::vector<std::string>{"DisplayPort", "HDMI 1"}));
  EXPECT_TRUE(shows("monitor-desk", "DisplayPort (this Mac)"));
  EXPECT_TRUE(shows("monitor-desk", "HDMI 1"));
  EXPECT_EQ(child<QLineEdit>("label-desk-17")->text(), "Console");
  EXPECT_TRUE(child<ToggleSwitch>("brightness-desk")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("volume-desk")->isChecked());
  EXPECT_EQ(child<QComboBox>("power-desk")->currentText(), "Standby over DDC");
  EXPECT_EQ(items("power-desk").size(), 2u) << "BetterDisplay is not installed";
  EXPECT_TRUE(child("powerWarning-desk"));
  EXPECT_FALSE(child("powerWarning-tv"));
  // A monitor the phone may not control shows only its switch.
  EXPECT_TRUE(child("enabled-side"));
  EXPECT_FALSE(child("name-side"));
  EXPECT_FALSE(child("power-side"));
  screenshot("settings-monitors");
  testing::saveScreenshot(*child("pane-monitors"), "settings-monitors-whole");

  // Typing keeps the field in the user's hands; one apply follows the pause.
  type("name-desk", " Left");
  EXPECT_EQ(child<QLineEdit>("name-desk")->text(), "Desk Left");
  EXPECT_EQ(draftMonitor("desk").name, "Desk Left");
  erase("label-desk-17");
  EXPECT_EQ(child<QLineEdit>("label-desk-17")->placeholderText(), "HDMI 1");
  EXPECT_EQ(draftMonitor("desk").inputs[1].label, "") << "an empty label is kept as typed";

  // The Mac's mark follows "This Mac is on"; the warning follows "Power".
  pick("macInput-desk", "HDMI 1");
  EXPECT_TRUE(shows("monitor-desk", "HDMI 1 (this Mac)"));
  EXPECT_TRUE(shows("monitor-desk", "DisplayPort"));
  EXPECT_FALSE(shows("monitor-desk", "DisplayPort (this Mac)"));
  pick("power-desk", "Not offered");
  EXPECT_FALSE(child("powerWarning-desk"));
  child<ToggleSwitch>("volume-desk")->click();

  // Turned on, the side monitor shows what was stored, BetterDisplay still chosen; once another
  // power choice is made, BetterDisplay is no longer offered.
  child<ToggleSwitch>("enabled-side")->click();
  ASSERT_TRUE(child("name-side"));
  EXPECT_EQ(child<QLineEdit>("name-side")->text(), "Side");
  EXPECT_EQ(child<QComboBox>("power-side")->currentText(), "BetterDisplay");
  pick("power-side", "Standby over DDC");
  EXPECT_EQ(items("power-side").size(), 2u);
  EXPECT_TRUE(child("powerWarning-side"));

  EXPECT_EQ(world_.monitors->monitors.size(), 2u) << "nothing applied before the pause";
  world_.timers.advance(600ms);
  ASSERT_EQ(world_.away.size(), 1u);
  auto stored = world_.stored();
  EXPECT_EQ(stored, world_.monitors->settings);
  EXPECT_EQ(stored, draft());
  const auto& saved = stored.monitors[0];
  EXPECT_EQ(saved.name, "Desk Left");
  EXPECT_EQ(saved.macInput, 0x11);
  EXPECT_EQ(saved.inputs[1].label, "");
  EXPECT_EQ(saved.power, Power::none);
  EXPECT_TRUE(saved.volume);
  EXPECT_TRUE(stored.monitors[1].enabled);
  EXPECT_EQ(stored.monitors[1].power, Power::ddc);
  EXPECT_EQ(world_.monitors->monitors.size(), 3u);

  // The phone renames an input while another pane shows; back on Monitors, the pane shows it.
  choose("Game Mode");
  ASSERT_TRUE(world_.monitors->setLabel(*world_.monitors->monitor("tv"), 0x11, "Switch"));
  choose("Monitors");
  EXPECT_EQ(child<QLineEdit>("label-tv-17")->text(), "Switch");
}

TEST_F(MonitorPanesTest, LookAgainFindsASimulatedMonitorAndShowsItFourSecondsLater) {
  open({}, "monitors");
  EXPECT_TRUE(shows("monitorsFound", "No monitors found"));
  EXPECT_TRUE(shows("monitorsFound",
                    "External monitors on USB-C, DisplayPort or HDMI usually "
                    "answer; built-in screens and AirPlay don't."));
  screenshot("settings-monitors-none");

  world_.hub.plug(kDeskModel, {{0x10, {30, 100}}, {0x60, {0x0F, 0x12}}}, kDeskCapabilities);
  child<QPushButton>("lookAgain")->click();
  EXPECT_EQ(child<QPushButton>("lookAgain")->text(), "Looking…");
  EXPECT_FALSE(child<QPushButton>("lookAgain")->isEnabled());
  ASSERT_TRUE(spinUntil([&] { return world_.monitors->settings.monitors.size() == 1; }));
  EXPECT_EQ(world_.stored().monitors.size(), 1u) << "discovery saved what it found";
  world_.timers.advance(3999ms);
  EXPECT_EQ(child<QPushButton>("lookAgain")->text(), "Looking…");
  EXPECT_TRUE(draft().monitors.empty());
  EXPECT_TRUE(shows("monitorsFound", "No monitors found"));

  world_.timers.advance(1ms);
  EXPECT_EQ(child<QPushButton>("lookAgain")->text(), "Look Again");
  EXPECT_TRUE(child<QPushButton>("lookAgain")->isEnabled());
  EXPECT_TRUE(shows("monitorsFound", "1 monitor found"));
  ASSERT_EQ(draft().monitors.size(), 1u);
  const auto& found = draft().monitors[0];
  EXPECT_TRUE(shows(("monitor-" + found.id).c_str(), "Zenta U27Q"));
  EXPECT_EQ(child<QLineEdit>(("label-" + found.id + "-15").c_str())->text(), "Mac");
  screenshot("settings-monitors-found");

  // A second look that finds nothing new leaves the list as it was.
  child<QPushButton>("lookAgain")->click();
  world_.timers.advance(4s);
  EXPECT_EQ(child<QPushButton>("lookAgain")->text(), "Look Again");
  EXPECT_EQ(draft().monitors.size(), 1u);
}

TEST_F(MonitorPanesTest, GameModeSetsUpTheConsoleAndRoundTripsThroughTheFile) {
  HomeAssistantConfig{"http://ha.local:8123", std::nullopt, "input_boolean.game_mode"}.save();
  auto first = testing::monitorConfig("first", "ZENTA U27Q", "Desk");
  first.inputs = {{15, "Mac", "DisplayPort"}, {17, "Xbox", "HDMI 2"}};
  first.macInput = 15;
  auto second = testing::monitorConfig("second", "ACME SIDE", "Side");
  second.inputs = {{15, "Mac", "DisplayPort"}, {16, "HDMI 1", "HDMI 1"}};
  second.macInput = 15;
  open({{first, second}, std::nullopt}, "gameMode");
  EXPECT_EQ(window_->windowTitle(), "Game Mode");
  EXPECT_FALSE(child<ToggleSwitch>("gameMode")->isChecked());
  EXPECT_TRUE(child<ToggleSwitch>("gameMode")->isEnabled());
  EXPECT_FALSE(child("gameModeFooter"));
  EXPECT_FALSE(child("consoleName"));

  child<ToggleSwitch>("gameMode")->click();
  EXPECT_EQ(draft().gameMode, (GameModeConfig{"first", 17, "Console", std::nullopt, true}));
  EXPECT_EQ(child<QLineEdit>("consoleName")->text(), "Console");
  EXPECT_EQ(child<QComboBox>("gameMonitor")->currentText(), "Desk");
  EXPECT_EQ(items("consoleInput"), std::vector<std::string>{"Xbox (HDMI 2)"});
  EXPECT_EQ(items("takeover"), (std::vector<std::string>{"Leave them", "Side"}));
  EXPECT_EQ(child<QComboBox>("takeover")->currentText(), "Leave them");
  EXPECT_TRUE(child<ToggleSwitch>("fenceMouse")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("fenceMouse")->isEnabled());
  EXPECT_EQ(child<QLabel>("haFollows")->text(), "input_boolean.game_mode");

  pick("takeover", "Side");
  EXPECT_TRUE(child<ToggleSwitch>("fenceMouse")->isEnabled());
  type("consoleName", " X");
  screenshot("settings-game-mode");
  pick("takeover", "Leave them");
  EXPECT_FALSE(child<ToggleSwitch>("fenceMouse")->isEnabled());
  EXPECT_TRUE(draft().gameMode->fenceMouse) << "the pointer choice is kept while unused";

  // Handing the console the takeover monitor leaves no monitor taking over from itself; the
  // input stays as it was though the new monitor lacks it.
  pick("takeover", "Side");
  pick("gameMonitor", "Side");
  EXPECT_EQ(draft().gameMode, (GameModeConfig{"second", 17, "Console X", std::nullopt, true}));
  EXPECT_EQ(child<QComboBox>("consoleInput")->currentIndex(), -1);
  EXPECT_EQ(items("consoleInput"), std::vector<std::string>{"HDMI 1"});
  EXPECT_EQ(items("takeover"), (std::vector<std::string>{"Leave them", "Desk"}));
  EXPECT_EQ(child<QComboBox>("takeover")->currentText(), "Leave them");
  pick("consoleInput", "HDMI 1");
  pick("takeover", "Desk");
  child<ToggleSwitch>("fenceMouse")->click();

  // After the pause the set-up is in the controller, the file and the away mode.
  world_.timers.advance(600ms);
  GameModeConfig expected{"second", 16, "Console X", "first", false};
  EXPECT_EQ(world_.monitors->settings.gameMode, expected);
  EXPECT_EQ(world_.stored().gameMode, expected);
  ASSERT_EQ(world_.away.size(), 1u);
  EXPECT_EQ(world_.away[0].gameMode, expected);
  EXPECT_EQ(world_.monitors->gameMonitor()->id, "second");
  EXPECT_EQ(world_.monitors->gameMonitor()->game, 16);

  // A controller that reads the file back, and a pane shown over it, show the same set-up.
  Monitors::Options again;
  again.settingsFile = world_.settingsFile;
  again.displays = &world_.displays;
  again.homeAssistant = &world_.homeAssistant;
  again.sound = world_.sound.get();
  EXPECT_EQ(Monitors(again).settings, world_.monitors->settings);
  choose("Monitors");
  choose("Game Mode");
  EXPECT_EQ(child<QLineEdit>("consoleName")->text(), "Console X");
  EXPECT_EQ(child<QComboBox>("gameMonitor")->currentText(), "Side");
  EXPECT_EQ(child<QComboBox>("consoleInput")->currentText(), "HDMI 1");
  EXPECT_EQ(child<QComboBox>("takeover")->currentText(), "Desk");
  EXPECT_FALSE(child<ToggleSwitch>("fenceMouse")->isChecked());

  // Off and on again starts from the defaults.
  child<ToggleSwitch>("gameMode")->click();
  EXPECT_FALSE(child("consoleName"));
  child<ToggleSwitch>("gameMode")->click();
  EXPECT_EQ(draft().gameMode, (GameModeConfig{"first", 17, "Console", std::nullopt, true}));
}

TEST_F(MonitorPanesTest, GameModeNeedsAnEnabledMonitorAndKeepsWhatIsStored) {
  auto gone = testing::monitorConfig("gone", "ZENTA U27Q", "Desk");
  gone.enabled = false;
  GameModeConfig stored{"gone", 0x11, "PS5", std::nullopt, true};
  open({{gone}, stored}, "gameMode");
  EXPECT_TRUE(child<ToggleSwitch>("gameMode")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("gameMode")->isEnabled());
  EXPECT_EQ(child<QLabel>("gameModeFooter")->text(),
            "Game Mode needs a monitor Tavlo can control (Settings › Monitors).");
  EXPECT_FALSE(child("consoleName"));
  EXPECT_FALSE(child("haFollows")) << "Home Assistant is not set up";
  screenshot("settings-game-mode-no-monitor");

  // Another monitor turned on: the sections describe it, while the stored monitor stays until
  // the user picks one.
  auto other = testing::monitorConfig("other", "ACME SIDE", "Side");
  world_.monitors->settings.monitors.push_back(other);
  choose("Monitors");
  choose("Game Mode");
  EXPECT_TRUE(child<ToggleSwitch>("gameMode")->isEnabled());
  EXPECT_EQ(child<QComboBox>("gameMonitor")->currentIndex(), -1);
  EXPECT_EQ(items("gameMonitor"), std::vector<std::string>{"Side"});
  EXPECT_EQ(child<QComboBox>("consoleInput")->currentText(), "Console (HDMI 1)");
  EXPECT_EQ(items("takeover"), std::vector<std::string>{"Leave them"});
  EXPECT_EQ(draft().gameMode, stored);
}

}  // namespace
}  // namespace tavlo
