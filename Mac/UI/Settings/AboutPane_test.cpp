#include "Mac/UI/Settings/AboutPane.h"

#include <fstream>

#include <gtest/gtest.h>
#include <QPushButton>

#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Settings/AcknowledgementsView.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "Mac/Updates/Updates.h"
#include "platform/defaults/defaults.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using testing::SettingsWindowTest;
using testing::spinUntil;

TEST(AboutPaneModel, VersionFromTheBundle) {
  testing::TempHome home;
  auto plist = home.path() + "/Info.plist";
  auto write = [&](const std::string& entries) {
    // The stream is a temporary, so the file is truncated, written and closed within this
    // statement, before version() reads it.
    std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                            "<dict>"
                         << entries << "</dict></plist>\n";
  };
  write(
      "<key>CFBundleShortVersionString</key><string>2.1</string>"
      "<key>CFBundleVersion</key><string>57</string>");
  EXPECT_EQ(AboutPaneModel::version(plist), "2.1 (57)");
  // A build number stored as an integer is not taken as a string, so it shows as a dash while the
  // version beside it is kept.
  write(
      "<key>CFBundleShortVersionString</key><string>2.1</string>"
      "<key>CFBundleVersion</key><integer>57</integer>");
  EXPECT_EQ(AboutPaneModel::version(plist), "2.1 (\u2014)");
  // An empty dictionary and no path at all must give the same text.
  write("");
  EXPECT_EQ(AboutPaneModel::version(plist), "\u2014 (\u2014)");
  EXPECT_EQ(AboutPaneModel::version(std::nullopt), "\u2014 (\u2014)");
  EXPECT_TRUE(AboutPaneModel::subtitle("2.1 (57)").starts_with("Version 2.1 (57) \u00b7 "));
}

TEST_F(SettingsWindowTest, AboutPaneDrivesTheUpdaterAndOpensTheAcknowledgements) {
  // The stored pane choice must be set before open(), so that the window starts on About.
  ASSERT_TRUE(platform::Defaults::standard().set("settingsPane", platform::Plist::string("about")));
  updater_->can_check = false;
  open();
  window_->show();
  // Before the updater starts: nothing can be checked or changed.
  EXPECT_FALSE(child<QPushButton>("checkNow")->isEnabled());
  EXPECT_FALSE(child<ToggleSwitch>("automaticChecks")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("automaticInstalls")->isEnabled());

  updates_->start();
  updater_->set_can_check(true);
  // Nothing reopens the pane between the change and this wait, so the button must follow the
  // updater's signal by itself.
  ASSERT_TRUE(spinUntil([&] { return child<QPushButton>("checkNow")->isEnabled(); }));
  choose("General");
  choose("About");
  EXPECT_TRUE(child<ToggleSwitch>("automaticChecks")->isChecked());
  EXPECT_TRUE(child<ToggleSwitch>("automaticInstalls")->isEnabled());
  testing::saveScreenshot(*window_, "settings-about");
  child<QPushButton>("checkNow")->click();
  EXPECT_EQ(updater_->user_checks, 1);

  // Automatic checks off: the install switch keeps its value but is greyed out.
  child<ToggleSwitch>("automaticChecks")->click();
  // The click must reach the updater, not just move the switch.
  EXPECT_FALSE(updater_->automatically_checks);
  EXPECT_TRUE(child<ToggleSwitch>("automaticInstalls")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("automaticInstalls")->isEnabled());

  child<QPushButton>("acknowledgements")->click();
  QWidget* list = nullptr;
  // The view is found by its C++ type. If none exists, list stays null and the assertion stops the
  // test before it is used.
  for (auto* widget : window_->findChildren<QWidget*>()) {
    if (dynamic_cast<AcknowledgementsView*>(widget)) list = widget;
  }
  ASSERT_TRUE(list);
  // isVisibleTo() looks only at widgets up to the window, so a hidden form makes its button count
  // as hidden too.
  EXPECT_TRUE(list->isVisibleTo(window_.get()));
  EXPECT_FALSE(child<QPushButton>("checkNow")->isVisibleTo(window_.get()));
  testing::saveScreenshot(*window_, "settings-about-acknowledgements");
  child<QPushButton>("aboutBack")->click();
  EXPECT_TRUE(child<QPushButton>("checkNow")->isVisibleTo(window_.get()));
}

}  // namespace
}  // namespace tavlo
