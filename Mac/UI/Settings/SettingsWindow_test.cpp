#include "Mac/UI/Settings/SettingsWindow.h"

#include <gtest/gtest.h>
#include <QListWidget>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

TEST(SettingsWindow, ShowsTheStoredPaneAndStoresTheOneChosen) {
  testing::ensureWidgetApplication();
  testing::TempHome home;
  testing::FakeApp daemon{"code", 0};
  DaemonClient client{{daemon.port(), [] { return std::string("code"); }}};
  AppModel::Options options;
  auto services = std::make_shared<testing::RecordingServices>();
  services->accessible = false;
  options.services = services;
  options.daemon = &client;
  options.refreshInterval = 1h;
  AppModel model(options);
  auto& defaults = platform::Defaults::standard();

  SettingsWindow window(model);
  EXPECT_EQ(window.windowTitle(), "Tavlo Settings");
  EXPECT_EQ(window.currentPane(), "general");
  EXPECT_FALSE(testing::saveScreenshot(window, "settings-window-general").empty());

  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("monitors")));
  window.showStoredPane();
  EXPECT_EQ(window.currentPane(), "monitors");
  // A pane that does not exist shows General.
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("nowhere")));
  window.showStoredPane();
  EXPECT_EQ(window.currentPane(), "general");

  window.findChild<QListWidget*>()->setCurrentRow(1);
  EXPECT_EQ(window.currentPane(), "devices");
  EXPECT_EQ(defaults.stringValue("settingsPane"), "devices");
}

}  // namespace
}  // namespace tavlo
