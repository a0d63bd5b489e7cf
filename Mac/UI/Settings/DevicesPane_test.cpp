/*
 * Tests the Devices pane inside the real settings window, first with the window fixture's
 * simulated server state, then against a real daemon process with one paired phone. The second
 * test runs the whole path: a click in the row, the question, the request to the daemon, the
 * refreshed model and the redrawn pane. The window replaces the pane when the list changes, so
 * widgets are looked up again for each step and not kept in variables.
 */
#include "Mac/UI/Settings/DevicesPane.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/IntegrationPanes.h"
#include "Mac/UI/Settings/SettingsWindow.h"
#include "Mac/UI/Settings/testing/SettingsWindowTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "Mac/Updates/Updates.h"
#include "platform/defaults/defaults.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::SettingsWindowTest;
using testing::spinUntil;

TEST_F(SettingsWindowTest, DevicesSayWhyTheListIsEmptyAndPairNeedsTheServer) {
  // Stored before the window is opened, so that it comes up on the Devices pane.
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("devices")));
  daemonUp_ = false;
  open();
  window_->show();
  EXPECT_EQ(child<QLabel>("noDevices")->text(),
            "The server isn't running, so paired devices can't be shown.");
  EXPECT_FALSE(child<QPushButton>("pair")->isEnabled());
  testing::saveScreenshot(*window_, "settings-devices-server-down");
  daemonUp_ = true;
  refresh();
  // Looked up afresh: the same object name now belongs to a label drawn after the refresh, with
  // the other text.
  EXPECT_EQ(child<QLabel>("noDevices")->text(), "No devices paired yet.");
  ASSERT_TRUE(child<QPushButton>("pair")->isEnabled());
  child<QPushButton>("pair")->click();
  EXPECT_EQ(opened_, std::vector<std::string>{"pair"});
}

// The Devices pane against the real daemon, which keeps one paired phone.
TEST(SettingsWithDaemon, DevicesListsSwitchesAndRevokesThePairedPhones) {
  testing::ensureWidgetApplication();
  testing::TempHome home;
  auto folder = std::filesystem::path(home.path()) / "Library/Application Support/Tavlo";
  std::filesystem::create_directories(folder);
  json device = {{"id", "a1b2c3d4e5f60718"}, {"name", "Anna's iPhone"},
                 {"tokenHash", ""},          {"seKey", ""},
                 {"created", 1700000000},    {"lastSeen", 0},
                 {"shell", false},           {"filesGrant", nullptr},
                 {"filesGrantExpires", 0},   {"phoneId", nullptr},
                 {"kind", "iphone"}};
  // Written before the daemon is started, so that it finds the phone already paired when it reads
  // its state from this home folder.
  std::ofstream(folder / "server.json")
      << json({{"keepAwake", false}, {"macId", ""}, {"paired", json::array({device})}}).dump();
  // Runs with the same HOME as the daemon, so both work on the same state. The printed code ends
  // in a newline, which must go before the client can use it.
  auto code = testing::run(testing::tavlod_path(), {"access-code"}, {{"HOME", home.path()}}).out;
  while (!code.empty() && code.back() == '\n') code.pop_back();
  testing::Daemon daemon(home.path());
  // The process starts in the background, so the client waits until it accepts connections.
  ASSERT_TRUE(testing::wait_for_port(loopback::kDaemonPort));

  DaemonClient client({loopback::kDaemonPort, [code] { return code; }});
  AppModel::Options options;
  options.services = std::make_shared<testing::RecordingServices>();
  // The model keeps only a pointer; the client is declared earlier and so outlives it.
  options.daemon = &client;
  // Longer than the test, so no periodic refresh can hide a missing one after an action.
  options.refreshInterval = 1h;
  AppModel model(options);
  ASSERT_TRUE(spinUntil([&] { return !model.devices().list().empty(); }));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("devices")));
  Onboarding::Options flowOptions;
  flowOptions.fetch = [](auto) {};
  Onboarding assistant(flowOptions);
  std::vector<std::string> asked;
  Updates updates{Updates::Options{}};
  SettingsWindow::Actions actions;
  actions.updates = &updates;
  // Says yes to everything without showing an alert, which would block the test, and keeps the
  // questions so they can be counted.
  actions.confirm = [&](const Confirmation& confirmation) {
    asked.push_back(confirmation.message);
    return true;
  };
  SettingsWindow window(model, assistant, actions);
  window.show();
  // DeviceRow has no Q_OBJECT macro, so findChildren cannot search for it by type; the loop tries
  // each widget with dynamic_cast instead. The result is null when no row is there and is good
  // only until the pane is redrawn.
  auto row = [&]() -> DeviceRow* {
    for (auto* widget : window.findChildren<QWidget*>()) {
      if (auto* found = dynamic_cast<DeviceRow*>(widget)) return found;
    }
    return nullptr;
  };
  ASSERT_TRUE(row());
  EXPECT_FALSE(window.findChild<QLabel*>("noDevices"));
  testing::saveScreenshot(window, "settings-devices");

  row()->shellSwitch()->click();
  // Tells when the action has ended, not how; the error and the device's shell value are checked
  // separately.
  ASSERT_TRUE(spinUntil([&] { return model.devices().busy().empty(); }));
  EXPECT_EQ(model.devices().error(), std::nullopt);
  ASSERT_TRUE(model.devices().list().at(0).shell);
  // The pane may be redrawn a little after the model changes, so this waits, and it allows for a
  // moment without a row.
  ASSERT_TRUE(spinUntil([&] { return row() && row()->shellSwitch()->isChecked(); }));
  EXPECT_EQ(asked.size(), 1u);

  row()->actionsMenu()->actions().front()->trigger();
  ASSERT_TRUE(spinUntil([&] { return model.devices().list().empty(); }));
  // Turning the switch on asked once and revoking asked once more.
  EXPECT_EQ(asked.size(), 2u);
  // A separate wait, because the list in the model is empty before the window has drawn the new
  // pane.
  ASSERT_TRUE(spinUntil([&] { return window.findChild<QLabel*>("noDevices") != nullptr; }));
  EXPECT_EQ(model.devices().error(), std::nullopt);
}

}  // namespace
}  // namespace tavlo
