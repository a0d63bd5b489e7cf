#include "Mac/UI/Settings/SettingsWindow.h"

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Pane = SettingsPanes::Pane;
using testing::spinUntil;

TEST(SettingsPanes, StoredValuesAndTheGeneralStatus) {
  for (const char* stored : {"Terminal", "foo", "", " general"}) {
    EXPECT_EQ(SettingsPanes::current(std::string(stored)), Pane::general) << stored;
  }
  EXPECT_EQ(SettingsPanes::current(std::nullopt), Pane::general);
  EXPECT_EQ(SettingsPanes::current("homeAssistant"), Pane::homeAssistant);
  EXPECT_EQ(SettingsPanes::info(Pane::claude).title, std::string("Claude Code"));

  EXPECT_TRUE(SettingsPanes::needsAttention(Pane::general, true, true, false));
  EXPECT_TRUE(SettingsPanes::needsAttention(Pane::general, false, true, true));
  EXPECT_FALSE(SettingsPanes::needsAttention(Pane::general, true, true, true));
  EXPECT_FALSE(SettingsPanes::needsAttention(Pane::devices, false, false, false));

  struct Case {
    bool paused, running, screen, access, devices;
    const char* title;
  };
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
}

constexpr const char* kCode = "access-code-for-the-settings";

// The settings window over the app's models, fed by a stand-in for the daemon.
class SettingsWindowTest : public ::testing::Test {
 protected:
  SettingsWindowTest() {
    testing::ensureWidgetApplication();
    daemon_.route("GET", "/local/status", [this](const testing::FakeRequest&) {
      testing::FakeReply reply;
      reply.status = daemonUp_ ? 200 : 500;
      reply.body = daemonUp_ ? json{{"version", "1.4.0"}, {"devices", json::array()}}.dump() : "";
      return reply;
    });
    services_ = std::make_shared<testing::RecordingServices>();
  }

  void open() {
    AppModel::Options options;
    options.services = services_;
    options.daemon = &client_;
    options.refreshInterval = 1h;
    model_ = std::make_unique<AppModel>(options);
    ASSERT_TRUE(spinUntil([&] { return model_->server().running() == daemonUp_; }));
    Onboarding::Options flowOptions;
    flowOptions.fetch = [](auto) {};
    assistant_ = std::make_unique<Onboarding>(flowOptions);
    SettingsWindow::Actions actions;
    actions.openWindow = [this](const std::string& id) { opened_.push_back(id); };
    window_ = std::make_unique<SettingsWindow>(*model_, *assistant_, actions);
  }
  void refresh() {
    bool done = false;
    model_->server().refresh([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }
  template <class Widget = QWidget>
  Widget* child(const char* name) {
    return window_->findChild<Widget*>(name);
  }
  int badges() {
    int shown = 0;
    for (auto* badge : window_->findChildren<QLabel*>("attention")) {
      shown += badge->isVisibleTo(window_.get());
    }
    return shown;
  }
  // Chooses a sidebar row as the user does.
  void choose(const char* title) {
    auto* sidebar = child<QListWidget>("sidebar");
    for (int i = 0; i < sidebar->count(); ++i) {
      if (sidebar->item(i)->data(Qt::AccessibleTextRole).toString() == title) {
        sidebar->setCurrentRow(i);
        return;
      }
    }
    ADD_FAILURE() << "no row " << title;
  }

  testing::TempHome home_;
  testing::FakeApp daemon_{kCode, 0};
  DaemonClient client_{{daemon_.port(), [] { return std::string(kCode); }}};
  bool daemonUp_ = true;
  std::shared_ptr<testing::RecordingServices> services_;
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<Onboarding> assistant_;
  std::unique_ptr<SettingsWindow> window_;
  std::vector<std::string> opened_;
};

TEST_F(SettingsWindowTest, OpensOnTheStoredPaneAndFollowsIt) {
  auto& defaults = platform::Defaults::standard();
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
  EXPECT_EQ(defaults.stringValue("settingsPane"), "devices");

  // Another part of the app stores a pane and opens the window.
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  window_->showStoredPane();
  EXPECT_EQ(window_->windowTitle(), "Terminal");
  EXPECT_TRUE(child("pane-terminal"));
  EXPECT_EQ(child<QListWidget>("sidebar")->currentItem()->data(Qt::AccessibleTextRole), "Terminal");
}

TEST_F(SettingsWindowTest, MarksGeneralWhileSomethingNeedsTheUser) {
  services_->accessible = true;
  daemonUp_ = false;
  open();
  window_->show();
  EXPECT_EQ(badges(), 1);
  EXPECT_EQ(child<QLabel>("serverText")->text(), "Not running");
  testing::saveScreenshot(*window_, "settings-general-server-down");
  child<QPushButton>("restart")->click();
  EXPECT_EQ(services_->calls.back(), "restart");

  daemonUp_ = true;
  refresh();
  EXPECT_EQ(badges(), 0);
  EXPECT_EQ(child<QLabel>("serverText")->text(), "Running · version 1.4.0");
  EXPECT_FALSE(child("restart"));
  services_->screen = false;
  model_->permissions().refresh();
  EXPECT_EQ(badges(), 1);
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

TEST_F(SettingsWindowTest, DevicesSayWhyTheListIsEmptyAndPairNeedsTheServer) {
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
  std::ofstream(folder / "server.json")
      << json({{"keepAwake", false}, {"macId", ""}, {"paired", json::array({device})}}).dump();
  auto code = testing::run(testing::tavlod_path(), {"access-code"}, {{"HOME", home.path()}}).out;
  while (!code.empty() && code.back() == '\n') code.pop_back();
  testing::Daemon daemon(home.path());
  ASSERT_TRUE(testing::wait_for_port(daemonLocalPort));

  DaemonClient client({daemonLocalPort, [code] { return code; }});
  AppModel::Options options;
  options.services = std::make_shared<testing::RecordingServices>();
  options.daemon = &client;
  options.refreshInterval = 1h;
  AppModel model(options);
  ASSERT_TRUE(spinUntil([&] { return !model.devices().list().empty(); }));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("devices")));
  Onboarding::Options flowOptions;
  flowOptions.fetch = [](auto) {};
  Onboarding assistant(flowOptions);
  std::vector<std::string> asked;
  SettingsWindow::Actions actions;
  actions.confirm = [&](const Confirmation& confirmation) {
    asked.push_back(confirmation.message);
    return true;
  };
  SettingsWindow window(model, assistant, actions);
  window.show();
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
  ASSERT_TRUE(spinUntil([&] { return model.devices().busy().empty(); }));
  EXPECT_EQ(model.devices().error(), std::nullopt);
  ASSERT_TRUE(model.devices().list().at(0).shell);
  ASSERT_TRUE(spinUntil([&] { return row() && row()->shellSwitch()->isChecked(); }));
  EXPECT_EQ(asked.size(), 1u);

  row()->actionsMenu()->actions().front()->trigger();
  ASSERT_TRUE(spinUntil([&] { return model.devices().list().empty(); }));
  EXPECT_EQ(asked.size(), 2u);
  ASSERT_TRUE(spinUntil([&] { return window.findChild<QLabel*>("noDevices") != nullptr; }));
  EXPECT_EQ(model.devices().error(), std::nullopt);
}

}  // namespace
}  // namespace tavlo
