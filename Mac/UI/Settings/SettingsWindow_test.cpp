#include "Mac/UI/Settings/SettingsWindow.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>

#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Settings/SettingsActions.h"
#include "Mac/UI/Settings/SettingsPanes.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using Pane = SettingsPanes::Pane;
using testing::SettingsWindowTest;

TEST(SettingsPanes, StoredValuesAndTheGeneralStatus) {
  // Each of these must fall back to General: a wrong capital, an unknown name, an empty string and
  // a leading space, as the match is exact.
  for (const char* stored : {"Terminal", "foo", "", " general"}) {
    EXPECT_EQ(SettingsPanes::current(std::string(stored)), Pane::general) << stored;
  }
  EXPECT_EQ(SettingsPanes::current(std::nullopt), Pane::general);
  EXPECT_EQ(SettingsPanes::current("homeAssistant"), Pane::homeAssistant);
  EXPECT_EQ(SettingsPanes::info(Pane::claude).title, std::string("Claude Code"));

  EXPECT_TRUE(SettingsPanes::needsAttention(Pane::general, true, true, false));
  EXPECT_TRUE(SettingsPanes::needsAttention(Pane::general, false, true, true));
  EXPECT_FALSE(SettingsPanes::needsAttention(Pane::general, true, true, true));
  // Everything is missing here, yet a row other than General stays unmarked.
  EXPECT_FALSE(SettingsPanes::needsAttention(Pane::devices, false, false, false));

  struct Case {
    bool paused, running, screen, access, devices;
    const char* title;
  };
  // The cases follow the order of the checks in generalStatus. The first has every later problem
  // as well and must still read as paused; the third lacks both accessibility and devices, and the
  // permission must win.
  for (const auto& c : {
           Case{true, false, false, false, false, "Remote access is paused"},
           Case{false, false, true, true, true, "The server isn't running"},
           Case{false, true, true, false, false, "Finish setting up"},
           Case{false, true, true, true, false, "Ready to pair"},
           Case{false, true, true, true, true, "Tavlo is ready"},
       }) {
    EXPECT_EQ(
        SettingsPanes::generalStatus(c.paused, c.running, c.screen, c.access, c.devices).title,
        c.title);
  }
  EXPECT_EQ(SettingsPanes::serverText(true, "1.4.0"), "Running · version 1.4.0");
  EXPECT_EQ(SettingsPanes::serverText(false, "1.4.0"), "Not running");
  EXPECT_EQ(SettingsPanes::serverText(false, "1.4.0", "port 8777 is in use"),
            "Not running: port 8777 is in use");
  // The problem text is dropped once the server runs.
  EXPECT_EQ(SettingsPanes::serverText(true, "1.4.0", "port 8777 is in use"),
            "Running · version 1.4.0");
}

TEST_F(SettingsWindowTest, OpensOnTheStoredPaneAndFollowsIt) {
  auto& defaults = platform::Defaults::standard();
  // This is the pane's title and not its raw value "terminal", so it names no pane.
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("Terminal")));
  open();
  EXPECT_EQ(window_->size(), QSize(840, 620));
  EXPECT_EQ(window_->currentPane(), "general");
  EXPECT_EQ(window_->windowTitle(), "General");
  EXPECT_TRUE(child("pane-general"));
  EXPECT_EQ(defaults.stringValue("settingsPane"), "Terminal") << "kept until a row is chosen";

  choose("Devices");
  EXPECT_EQ(window_->currentPane(), "devices");
  EXPECT_EQ(window_->windowTitle(), "Devices");
  // The row was picked by its title, but what is stored is the raw value.
  EXPECT_EQ(defaults.stringValue("settingsPane"), "devices");

  // Another part of the app stores a pane and opens the window.
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  window_->showStoredPane();
  EXPECT_EQ(window_->windowTitle(), "Terminal");
  EXPECT_TRUE(child("pane-terminal"));
  // showStoredPane moves the row with the signal blocked, apart from drawing the pane, so the row
  // needs a check of its own.
  EXPECT_EQ(child<QListWidget>("sidebar")->currentItem()->data(Qt::AccessibleTextRole), "Terminal");
}

TEST_F(SettingsWindowTest, MarksGeneralWhileSomethingNeedsTheUser) {
  services_->accessible = true;
  daemonUp_ = false;
  open();
  window_->show();
  // The badge goes once the daemon answers further down, so the stopped server alone accounts for
  // it here.
  EXPECT_EQ(badges(), 1);
  EXPECT_EQ(child<QLabel>("serverText")->text(), "Not running");
  testing::saveScreenshot(*window_, "settings-general-server-down");
  child<QPushButton>("restart")->click();
  EXPECT_EQ(services_->calls.back(), "restart");

  daemonUp_ = true;
  refresh();
  EXPECT_EQ(badges(), 0);
  EXPECT_EQ(child<QLabel>("serverText")->text(), "Running · version 1.4.0");
  // The pane was rebuilt for the running server, and this time without the restart button.
  EXPECT_FALSE(child("restart"));
  services_->screen = false;
  // Nothing calls the window here: the badge has to come back through the permissions' changed
  // signal and updateAttention.
  model_->permissions().refresh();
  EXPECT_EQ(badges(), 1);
}

// The window as the app builds it: "Login Items…" and the token page reach the desktop through
// its opener (a recording stand-in for xdg-open here), and windows still open by id.
TEST_F(SettingsWindowTest, TheAppsWindowHandsLoginItemsAndWebPagesToTheDesktop) {
  testing::TempDir tools;
  std::string log = tools.path() + "/opened";
  ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/xdg-open", 1);
  ::setenv("XDG_OPEN_LOG", log.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  open(SettingsActions::forApp([this](const std::string& id) { opened_.push_back(id); }));
  window_->show();

  // Makes the change of the login setting fail, because the "Login Items…" button is part of the
  // error the pane then shows.
  services_->loginFailure = "Operation not permitted";
  child<ToggleSwitch>("openAtLogin")->click();
  ASSERT_TRUE(child("loginError"));
  auto* loginItems = child("loginError")->findChild<QPushButton*>();
  ASSERT_TRUE(loginItems);
  EXPECT_EQ(loginItems->text(), "Login Items…");
  loginItems->click();
  // No desktop settings here: the autostart folder, made for the purpose, in the file manager.
  std::string folder = home_.path() + "/.config/autostart";
  // The opener is a separate program, so its line may reach the log after the click returns.
  // Comparing the whole text also shows that it was called just once.
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "file://" + folder + "\n";
  })) << testing::readText(log);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  child<QPushButton>("openAssistant")->click();
  // The assistant is a window of the app, so it goes through the callback given to forApp and not
  // to the desktop.
  EXPECT_EQ(opened_, std::vector<std::string>{"onboarding"});

  // Starts the log afresh, so the next comparison sees only what the token page button opens.
  std::filesystem::remove(log);
  choose("Home Assistant");
  child<QPushButton>("haTokenPage")->click();
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "http://homeassistant.local:8123/profile/security\n";
  })) << testing::readText(log);

  // Anything but a web page is never handed over.
  std::filesystem::remove(log);
  // The refused address goes first and a permitted one follows. Waiting for the second line gives
  // the test something to wait for, and the exact comparison fails if the first was handed over
  // too.
  SettingsActions::openWebPage("file:///etc/passwd");
  SettingsActions::openWebPage("https://tavlo.app/setup/");
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "https://tavlo.app/setup/\n";
  })) << testing::readText(log);
  ::unsetenv("TAVLO_TOOLS_DIR");
  ::unsetenv("XDG_OPEN_LOG");
}

}  // namespace
}  // namespace tavlo
