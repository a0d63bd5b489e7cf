#include "Mac/UI/Settings/GeneralPane.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using testing::SettingsWindowTest;
using testing::spinUntil;

// The row says why the server is down, as its service manager and its log tell.
TEST_F(SettingsWindowTest, GeneralSaysWhyTheServerIsNotRunning) {
  daemonUp_ = false;
  open();
  window_->show();
  services_->problem = "tavlod exited with status 1: port 8777 is in use";
  refresh();
  EXPECT_EQ(child<QLabel>("serverText")->text(),
            "Not running: tavlod exited with status 1: port 8777 is in use");
  testing::saveScreenshot(*window_, "settings-general-server-problem");
}

TEST_F(SettingsWindowTest, GeneralSwitchesPauseAndOpenAtLoginAndReopensTheAssistant) {
  open();
  window_->show();
  EXPECT_FALSE(model_->general().paused());
  child<ToggleSwitch>("remoteAccess")->click();
  EXPECT_TRUE(model_->general().paused());
  EXPECT_EQ(services_->calls.back(), "pause");
  EXPECT_FALSE(child<ToggleSwitch>("remoteAccess")->isChecked());
  testing::saveScreenshot(*window_, "settings-general-paused");
  child<ToggleSwitch>("remoteAccess")->click();
  EXPECT_FALSE(model_->general().paused());

  // The first launch turned Open at login on; a refused change shows why, with Login Items.
  ASSERT_TRUE(model_->general().launchAtLogin());
  EXPECT_FALSE(child("loginError"));
  services_->loginFailure = "Operation not permitted";
  child<ToggleSwitch>("openAtLogin")->click();
  EXPECT_TRUE(child<ToggleSwitch>("openAtLogin")->isChecked());
  ASSERT_TRUE(child("loginError"));
  testing::saveScreenshot(*window_, "settings-general");
  services_->loginFailure.reset();
  child<ToggleSwitch>("openAtLogin")->click();
  EXPECT_FALSE(model_->general().launchAtLogin());
  EXPECT_FALSE(child("loginError"));

  assistant_->setStep(Onboarding::Step::done);
  child<QPushButton>("openAssistant")->click();
  EXPECT_EQ(assistant_->step(), Onboarding::Step::welcome);
  EXPECT_EQ(opened_, std::vector<std::string>{"onboarding"});
}

// The General pane reads the Automation permission again, without asking, each time the app
// comes to the front while it shows; other panes and a closed window leave it alone.
TEST_F(SettingsWindowTest, GeneralReadsAutomationAgainWhenTheAppComesBack) {
  auto automationReads = [this] {
    return std::count(services_->calls.begin(), services_->calls.end(), "automation");
  };
  open();
  auto built = automationReads();
  EXPECT_GE(built, 1) << "the pane reads it when it is built";
  window_->show();
  // Showing the window brings the app to the front, which reads it once more.
  ASSERT_TRUE(spinUntil([] { return qApp->applicationState() == Qt::ApplicationActive; }));
  auto shown = automationReads();
  EXPECT_GT(shown, built);

  services_->automation = PermissionsModel::AutomationStatus::allowed;
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(automationReads(), shown + 1);
  EXPECT_TRUE(spinUntil([&] {
    return model_->permissions().automation() == PermissionsModel::AutomationStatus::allowed;
  }));
  emit qApp->applicationStateChanged(Qt::ApplicationInactive);
  EXPECT_EQ(automationReads(), shown + 1);

  choose("Devices");
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(automationReads(), shown + 1) << "another pane reads nothing";
  choose("General");
  auto again = automationReads();
  EXPECT_GT(again, shown + 1);

  window_->hide();
  emit qApp->applicationStateChanged(Qt::ApplicationActive);
  EXPECT_EQ(automationReads(), again) << "a closed window reads nothing";
  EXPECT_EQ(std::count(services_->calls.begin(), services_->calls.end(), "automation asking"), 0);
}

// As this computer reads them: the user's files are readable and the display is there, but
// nothing can restart or log out. No permission row offers a button that would do nothing.
TEST_F(SettingsWindowTest, GeneralPermissionRowsOfferNothingThisComputerCantGive) {
  services_->disk = true;
  const std::string why =
      "Restart, shut down and log out need systemd-logind on this computer: loginctl isn't "
      "installed.";
  services_->unavailableReasons = {{Permission::automation, why}};
  open();
  window_->show();
  ASSERT_TRUE(spinUntil(
      [&] { return model_->permissions().unavailable(Permission::automation).has_value(); }));
  for (auto* button : window_->findChildren<QPushButton*>()) {
    if (!button->isVisibleTo(window_.get())) continue;
    EXPECT_NE(button->text(), "Allow…");
    EXPECT_NE(button->text(), "Open Settings…");
  }
  int notAvailable = 0, reasons = 0;
  for (auto* label : window_->findChildren<QLabel*>()) {
    if (!label->isVisibleTo(window_.get())) continue;
    notAvailable += label->text() == "Not available";
    reasons += label->text() == QString::fromStdString(why);
  }
  EXPECT_EQ(notAvailable, 1);
  EXPECT_EQ(reasons, 1);
  testing::saveScreenshot(*window_, "settings-general-permissions");
}

}  // namespace
}  // namespace tavlo
