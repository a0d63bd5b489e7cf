#include "Mac/UI/Settings/SettingsWindow.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QListWidget>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>
#include <nlohmann/json.hpp>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/HomeAssistant/HomeAssistantConfig.h"
#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Terminal/HomePath.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/AcknowledgementsView.h"
#include "Mac/UI/Settings/DeviceRow.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "Mac/UI/Settings/SettingsActions.h"
#include "Mac/UI/Settings/testing/MonitorWorld.h"
#include "Mac/UI/testing/Screenshot.h"
#include "Mac/Updates/Updates.h"
#include "platform/defaults/defaults.h"
#include "platform/updater/testing/fake_updater.h"
#include "tests/fake_app/fake_app.h"
#include "tests/services/avahi.h"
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
  EXPECT_EQ(SettingsPanes::serverText(false, "1.4.0", "port 8777 is in use"),
            "Not running: port 8777 is in use");
  EXPECT_EQ(SettingsPanes::serverText(true, "1.4.0", "port 8777 is in use"),
            "Running · version 1.4.0");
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

  // The window with the test's stand-ins; `base` holds actions that are kept as given (the app's
  // own, for tests of its wiring).
  void open(SettingsWindow::Actions base = {}) {
    AppModel::Options options;
    options.services = services_;
    options.daemon = &client_;
    options.refreshInterval = 1h;
    model_ = std::make_unique<AppModel>(options);
    ASSERT_TRUE(spinUntil([&] { return model_->server().running() == daemonUp_; }));
    Onboarding::Options flowOptions;
    flowOptions.fetch = [](auto) {};
    assistant_ = std::make_unique<Onboarding>(flowOptions);
    Updates::Options updateOptions;
    updateOptions.updater = [this](const std::string& version) {
      updater_->version = version;
      return std::make_unique<platform::updater::testing::FakeUpdater>(updater_);
    };
    updateOptions.currentVersion = [] { return std::string("1.4.0"); };
    updates_ = std::make_unique<Updates>(updateOptions);
    homeAssistant_ = std::make_unique<HomeAssistant>();
    SettingsWindow::Actions actions = std::move(base);
    if (!actions.openWindow)
      actions.openWindow = [this](const std::string& id) { opened_.push_back(id); };
    actions.updates = updates_.get();
    actions.installedTerminals = [this] { return installed_; };
    if (!realFolderDialog_) actions.chooseFolders = [this] { return chosen_; };
    actions.homeAssistant = homeAssistant_.get();
    actions.claude.home = home_.path();
    actions.claude.run = [this](std::vector<std::string> args,
                                std::function<void(std::optional<std::string>)> done) {
      runs_.push_back(args);
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      // Answers a moment later, as a child process would.
      QTimer::singleShot(0, [this, args, done] {
        --running_;
        done(claudeSetup(args));
      });
    };
    if (!actions.openUrl)
      actions.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    actions.confirm = [this](const Confirmation& question) {
      opened_.push_back(question.message);
      return confirmAnswer_;
    };
    actions.monitorDraft = monitorDraft_;
    actions.betterDisplayInstalled = [this] { return betterDisplay_; };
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
  std::shared_ptr<platform::updater::testing::FakeUpdaterState> updater_ =
      std::make_shared<platform::updater::testing::FakeUpdaterState>();
  std::unique_ptr<Updates> updates_;
  std::unique_ptr<HomeAssistant> homeAssistant_;
  bool confirmAnswer_ = false;
  // A stand-in for the daemon's claude-setup: the hooks of each folder, by folder.
  struct Hooks {
    bool installed = false;
    bool current = true;
  };
  std::map<std::string, Hooks> claude_;
  std::optional<std::string> installReply_;
  std::vector<std::vector<std::string>> runs_;
  int running_ = 0;
  int maxRunning_ = 0;
  std::optional<std::string> claudeSetup(const std::vector<std::string>& args) {
    const std::string& action = args.at(0);
    const std::string& folder = args.at(1);
    auto found = claude_.find(folder);
    if (found == claude_.end()) return R"({"error": "settings.json isn't valid JSON"})";
    if (action == "status") {
      return json{{"file", folder + "/settings.json"},
                  {"exists", true},
                  {"installed", found->second.installed},
                  {"current", found->second.current},
                  {"events", json::array()},
                  {"command", "/x/tavlod claude-hook"}}
          .dump();
    }
    if (action == "preview")
      return json{{"file", folder + "/settings.json"}, {"adds", "{}"}}.dump();
    if (action == "install" && installReply_) return installReply_;
    found->second = {action == "install", true};
    return R"({"ok": true})";
  }
  TerminalPaneModel::Installed installed_;
  std::optional<std::vector<std::string>> chosen_;
  bool realFolderDialog_ = false;
  MonitorSettingsDraft* monitorDraft_ = nullptr;
  bool betterDisplay_ = false;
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

  services_->loginFailure = "Operation not permitted";
  child<ToggleSwitch>("openAtLogin")->click();
  ASSERT_TRUE(child("loginError"));
  auto* loginItems = child("loginError")->findChild<QPushButton*>();
  ASSERT_TRUE(loginItems);
  EXPECT_EQ(loginItems->text(), "Login Items…");
  loginItems->click();
  // No desktop settings here: the autostart folder, made for the purpose, in the file manager.
  std::string folder = home_.path() + "/.config/autostart";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "file://" + folder + "\n";
  })) << testing::readText(log);
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  child<QPushButton>("openAssistant")->click();
  EXPECT_EQ(opened_, std::vector<std::string>{"onboarding"});

  std::filesystem::remove(log);
  choose("Home Assistant");
  child<QPushButton>("haTokenPage")->click();
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "http://homeassistant.local:8123/profile/security\n";
  })) << testing::readText(log);

  // Anything but a web page is never handed over.
  std::filesystem::remove(log);
  SettingsActions::openWebPage("file:///etc/passwd");
  SettingsActions::openWebPage("https://tavlo.app/setup/");
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log) == "https://tavlo.app/setup/\n";
  })) << testing::readText(log);
  ::unsetenv("TAVLO_TOOLS_DIR");
  ::unsetenv("XDG_OPEN_LOG");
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

TEST(TerminalPaneModel, OptionsFootersAndHomeShortening) {
  using Backend = TerminalBackend;
  auto labels = [](TerminalPaneModel::Installed installed) {
    std::vector<std::string> out;
    for (const auto& [backend, label] : TerminalPaneModel::options(installed)) out.push_back(label);
    return out;
  };
  EXPECT_EQ(labels({false, false}),
            (std::vector<std::string>{"Automatic (plain shells)", "Vaz (not installed)",
                                      "tmux (not installed)", "Plain shells"}));
  EXPECT_EQ(labels({false, true})[0], "Automatic (tmux)");
  EXPECT_EQ(labels({true, true}),
            (std::vector<std::string>{"Automatic (Vaz)", "Vaz", "tmux", "Plain shells"}));
  EXPECT_EQ(TerminalPaneModel::footer(Backend::shell),
            "Each tab on your iPhone is a login shell run by Tavlo. It keeps running while Tavlo "
            "is open.");
  EXPECT_NE(TerminalPaneModel::footer(Backend::vaz), TerminalPaneModel::footer(Backend::tmux));

  struct Case {
    const char* path;
    const char* home;
    const char* shown;
  };
  for (const auto& [path, home, shown] : {
           Case{"/Users/user/Code", "/Users/user", "~/Code"},
           Case{"/Users/user", "/Users/user/", "~"},
           Case{"/Users/username/Code", "/Users/user", "/Users/username/Code"},
           Case{"/Users/user/x/Users/user/y", "/Users/user", "~/x/Users/user/y"},
           Case{"/srv/Users/user", "/Users/user", "/srv/Users/user"},
           Case{"/Code", "/", "/Code"},
       }) {
    EXPECT_EQ(tildeHome(path, home), shown) << path;
  }
}

TEST_F(SettingsWindowTest, TerminalPaneStoresTheBackendAndTheProjectFolders) {
  auto& defaults = platform::Defaults::standard();
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  ASSERT_TRUE(defaults.set("terminal.backend", platform::Plist::string("Vaz")));
  std::filesystem::create_directories(home_.path() + "/Code");
  std::filesystem::create_directories(home_.path() + "/src");
  open();
  window_->show();
  auto* picker = child<QComboBox>("backend");
  ASSERT_TRUE(picker);
  EXPECT_EQ(picker->currentText(), "Automatic (plain shells)") << "a stored value of no backend";
  EXPECT_EQ(defaults.stringValue("terminal.backend"), "Vaz")
      << "nothing is written back until the user chooses";
  EXPECT_TRUE(child(("folder-" + home_.path() + "/Code").c_str()));
  EXPECT_TRUE(child(("folder-" + home_.path() + "/src").c_str()));
  EXPECT_FALSE(defaults.object("terminal.projectFolders")) << "opening stores nothing";
  testing::saveScreenshot(*window_, "settings-terminal");

  // The choice is stored; the footer names the backend that will actually run, by the same
  // answer about what is installed as the picker's labels: without tmux, the plain shell.
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::shell));
  picker->setCurrentIndex(2);
  EXPECT_EQ(defaults.stringValue("terminal.backend"), "tmux");
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::shell));

  // Cancelling the folder dialog stores nothing; a folder listed already is stored all the same.
  child<QPushButton>("addFolder")->click();
  EXPECT_FALSE(defaults.object("terminal.projectFolders"));
  chosen_ = std::vector<std::string>{home_.path() + "/Code", "/srv/work", "/srv/work"};
  child<QPushButton>("addFolder")->click();
  EXPECT_EQ(defaults.stringArray("terminal.projectFolders"),
            (std::vector<std::string>{home_.path() + "/Code", home_.path() + "/src", "/srv/work"}));

  // Removing every folder stores an empty list, and the defaults never come back.
  for (const auto& path :
       {home_.path() + "/Code", home_.path() + "/src", std::string("/srv/work")}) {
    auto* row = child(("folder-" + path).c_str());
    ASSERT_TRUE(row) << path;
    row->findChild<QToolButton*>()->click();
  }
  EXPECT_EQ(defaults.stringArray("terminal.projectFolders"), std::vector<std::string>{});
  choose("General");
  choose("Terminal");
  EXPECT_FALSE(child(("folder-" + home_.path() + "/Code").c_str()));

  // Opened again with tmux installed, the stored choice runs tmux.
  installed_.tmux = true;
  window_.reset();
  open();
  EXPECT_EQ(child<QLabel>("terminalFooter")->text().toStdString(),
            TerminalPaneModel::footer(TerminalBackend::tmux));
}

// The real folder dialog takes several folders in one go: a click on one and a Ctrl-click on
// another add both, in the order shown.
TEST_F(SettingsWindowTest, TheFolderDialogAddsSeveralFoldersAtOnce) {
  auto& defaults = platform::Defaults::standard();
  ASSERT_TRUE(defaults.set("settingsPane", platform::Plist::string("terminal")));
  for (const char* name : {"Alpha", "Beta", "Gamma"})
    std::filesystem::create_directories(home_.path() + "/" + name);
  realFolderDialog_ = true;
  open();
  window_->show();

  auto click = [](QAbstractItemView* view, const QModelIndex& index, Qt::KeyboardModifiers keys) {
    QPoint at = view->visualRect(index).center();
    QPoint global = view->viewport()->mapToGlobal(at);
    for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
      QMouseEvent event(type, at, global, Qt::LeftButton,
                        type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, keys);
      QApplication::sendEvent(view->viewport(), &event);
    }
  };
  bool picked = false;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  QTimer watch;
  watch.setInterval(10);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (std::chrono::steady_clock::now() > deadline) {
      watch.stop();
      dialog->reject();
      return;
    }
    QAbstractItemView* view = dialog->findChild<QTreeView*>("treeView");
    if (!view || !view->isVisible()) view = dialog->findChild<QListView*>("listView");
    if (!view || !view->isVisible()) return;
    QModelIndex alpha, beta;
    for (int row = 0; row < view->model()->rowCount(view->rootIndex()); ++row) {
      auto index = view->model()->index(row, 0, view->rootIndex());
      if (index.data().toString() == "Alpha") alpha = index;
      if (index.data().toString() == "Beta") beta = index;
    }
    if (!alpha.isValid() || !beta.isValid() || view->visualRect(beta).isEmpty()) return;
    watch.stop();
    click(view, alpha, Qt::NoModifier);
    click(view, beta, Qt::ControlModifier);
    picked = true;
    static_cast<QDialog*>(dialog)->accept();
  });
  watch.start();
  child<QPushButton>("addFolder")->click();
  ASSERT_TRUE(picked) << "the folder dialog never listed the home folder";
  auto stored = defaults.stringArray("terminal.projectFolders");
  EXPECT_EQ(stored, (std::vector<std::string>{home_.path() + "/Alpha", home_.path() + "/Beta"}));
  EXPECT_TRUE(child(("folder-" + home_.path() + "/Beta").c_str()));
}

TEST(HomeAssistantPaneModel, NormalisesWhatWasTypedAndOpensOnlyWebPages) {
  using Model = HomeAssistantPaneModel;
  EXPECT_EQ(Model::address("  http://ha.local:8123/ \t"), "http://ha.local:8123");
  EXPECT_EQ(Model::address("ha.local"), "ha.local") << "nothing is added";
  EXPECT_EQ(Model::address("   "), "");
  EXPECT_EQ(Model::token(" abc.def\n"), "abc.def");
  EXPECT_FALSE(Model::canConnect(false, "", "t"));
  EXPECT_FALSE(Model::canConnect(true, "u", "t"));
  EXPECT_TRUE(Model::canConnect(false, " ", " "));
  EXPECT_EQ(Model::tokenPage(""), "http://homeassistant.local:8123/profile/security");
  EXPECT_EQ(Model::tokenPage("https://ha.example"), "https://ha.example/profile/security");
  for (const char* refused : {"file:///etc", "javascript:alert(1)", "ha.local", "http://a b"}) {
    EXPECT_EQ(Model::tokenPage(refused), std::nullopt) << refused;
  }
  using Option = Model::Option;
  EXPECT_EQ(Model::options({{"input_boolean.tv", "TV"}}, "input_boolean.gone", "input_boolean.tv"),
            (std::vector<Option>{{std::nullopt, "None"},
                                 {"input_boolean.tv", "TV"},
                                 {"input_boolean.gone", "input_boolean.gone"}}));
  EXPECT_EQ(Model::status(true, "refused"), "Connected");
  EXPECT_EQ(Model::status(false, std::nullopt), "Connecting\u2026");
  EXPECT_EQ(Model::status(false, "Home Assistant refused the token."),
            "Home Assistant refused the token.");
}

TEST_F(SettingsWindowTest, HomeAssistantConnectsWithATokenAndPicksTheSwitches) {
  testing::FakeHomeAssistant server("the-token");
  server.setStates(json::array(
      {{{"entity_id", "input_boolean.displays"}, {"attributes", {{"friendly_name", "Displays"}}}},
       {{"entity_id", "input_boolean.game"}, {"attributes", {{"friendly_name", "Game"}}}}}));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("homeAssistant")));
  open();
  window_->show();
  auto* connect = child<QPushButton>("haConnect");
  ASSERT_TRUE(connect);
  EXPECT_FALSE(connect->isEnabled());
  EXPECT_EQ(child<QLineEdit>("haToken")->echoMode(), QLineEdit::Password);
  child<QPushButton>("haTokenPage")->click();
  EXPECT_EQ(opened_.back(), "http://homeassistant.local:8123/profile/security");

  child<QLineEdit>("haAddress")->setText(QString::fromStdString(" " + server.url() + "/ "));
  child<QLineEdit>("haToken")->setText("wrong");
  ASSERT_TRUE(child<QPushButton>("haConnect")->isEnabled());
  child<QPushButton>("haConnect")->click();
  ASSERT_TRUE(spinUntil([&] { return child("haError") != nullptr; }));
  EXPECT_EQ(child<IconLabel>("haError")->text()->text(), "Home Assistant refused this token.");
  EXPECT_FALSE(HomeAssistantConfig::load()) << "nothing is saved";
  // The form drawn anew shows at the next turn of the event loop.
  ASSERT_TRUE(spinUntil([&] { return child("haError")->isVisible(); }));
  testing::saveScreenshot(*window_, "settings-home-assistant-refused");

  child<QLineEdit>("haToken")->setText("the-token\n");
  child<QPushButton>("haConnect")->click();
  ASSERT_TRUE(spinUntil([&] { return child("haStatus") != nullptr; }));
  auto saved = HomeAssistantConfig::load();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->url, server.url());
  EXPECT_EQ(HomeAssistantConfig::token(), "the-token");
  ASSERT_TRUE(spinUntil([&] { return homeAssistant_->connected(); }));
  ASSERT_TRUE(spinUntil([&] {
    return child<QLabel>("haStatus") && child<QLabel>("haStatus")->text() == "Connected";
  }));

  auto* displays = child<QComboBox>("haDisplays");
  ASSERT_TRUE(displays);
  ASSERT_EQ(displays->count(), 3);
  EXPECT_EQ(displays->itemText(1), "Displays");
  displays->setCurrentIndex(1);
  emit displays->activated(1);
  EXPECT_EQ(HomeAssistantConfig::load()->displaysEntity, "input_boolean.displays");
  testing::saveScreenshot(*window_, "settings-home-assistant");

  // Coming back to the pane loads the switches from the saved server again.
  choose("General");
  choose("Home Assistant");
  ASSERT_TRUE(spinUntil([&] {
    return child<QComboBox>("haGameMode") && child<QComboBox>("haGameMode")->count() == 3;
  }));
  EXPECT_EQ(child<QComboBox>("haDisplays")->currentText(), "Displays");

  child<QPushButton>("haDisconnect")->click();
  EXPECT_EQ(opened_.back(), "Disconnect Home Assistant?");
  EXPECT_TRUE(HomeAssistantConfig::load()) << "cancelled: nothing changes";
  confirmAnswer_ = true;
  child<QPushButton>("haDisconnect")->click();
  EXPECT_FALSE(HomeAssistantConfig::load());
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
  ASSERT_TRUE(child<QLineEdit>("haAddress"));
  EXPECT_EQ(child<QLineEdit>("haAddress")->text().toStdString(), server.url());
  EXPECT_EQ(child<QLineEdit>("haToken")->text(), "");
}

TEST(HomeAssistantPaneModel, FoundAddressesComeFromTheServersTxtRecords) {
  using platform::dnssd::FoundService;
  auto server = [](std::vector<std::pair<std::string, std::string>> txt) {
    return FoundService{"Home", "home.local", 8123, std::move(txt)};
  };
  EXPECT_EQ(HomeAssistantPaneModel::foundAddresses({
                server({{"base_url", "http://b.local:8123"},
                        {"internal_url", "http://192.168.1.20:8123"}}),
                server({{"base_url", "http://b.local:8123"}}),
                server({{"version", "2024.1"}}),
                server({}),
                server({{"internal_url", "http://192.168.1.20:8123"}}),
                server({{"internal_url", "http://Attic.local:8123"}}),
            }),
            (std::vector<std::string>{"http://192.168.1.20:8123", "http://Attic.local:8123",
                                      "http://b.local:8123"}));
  EXPECT_TRUE(HomeAssistantPaneModel::foundAddresses({}).empty());
}

TEST_F(SettingsWindowTest, HomeAssistantOffersTheServersFoundOnTheNetwork) {
  test_services::PrivateAvahi avahi;
  ASSERT_TRUE(avahi.start_bus());
  auto started = avahi.start_avahi();
  ASSERT_TRUE(started) << started.error().message;
  ASSERT_TRUE(avahi.publish("_home-assistant._tcp",
                            {"Home",
                             "",
                             8123,
                             {"location_name=Home", "base_url=http://homeassistant.local:8123",
                              "internal_url=http://192.168.1.20:8123", "version=2024.12.1"}}));
  ASSERT_TRUE(avahi.publish("_home-assistant._tcp",
                            {"Cabin", "", 8124, {"base_url=http://cabin.local:8123"}}));
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("homeAssistant")));
  open();
  window_->show();
  child<QLineEdit>("haAddress")->setText("typed");
  auto buttons = [&] {
    std::vector<std::string> titles;
    if (auto* row = child("haFound"); row && row->isVisibleTo(window_.get())) {
      for (auto* button : row->findChildren<QPushButton*>()) {
        titles.push_back(button->text().toStdString());
      }
    }
    return titles;
  };
  const std::vector<std::string> both = {"http://192.168.1.20:8123", "http://cabin.local:8123"};
  ASSERT_TRUE(spinUntil([&] { return buttons() == both; })) << avahi.avahi_log();
  testing::saveScreenshot(*window_, "settings-home-assistant-found");

  // Picking one replaces what was typed and connects nothing.
  child("haFound")->findChildren<QPushButton*>()[1]->click();
  EXPECT_EQ(child<QLineEdit>("haAddress")->text(), "http://cabin.local:8123");
  EXPECT_FALSE(HomeAssistantConfig::load());

  // Servers going away take their buttons with them, and the last one the row.
  avahi.unpublish();
  ASSERT_TRUE(spinUntil([&] { return buttons().empty(); }));
  EXPECT_FALSE(child("haFound")->isVisibleTo(window_.get()));
}

TEST(ClaudeHooks, CandidatesAndRowTexts) {
  testing::TempHome home;
  auto make = [&](const std::string& name, bool settings) {
    std::filesystem::create_directories(home.path() + "/" + name);
    if (settings) std::ofstream(home.path() + "/" + name + "/settings.json") << "{}";
  };
  make(".claude", false);
  make(".claude_b", true);
  make(".claude-a", true);
  make(".claude_old", false);
  make(".claudex", true);
  make(".claude.bak", true);
  EXPECT_EQ(ClaudeHooks::candidates(home.path()),
            (std::vector<std::string>{home.path() + "/.claude", home.path() + "/.claude-a",
                                      home.path() + "/.claude_b"}));
  EXPECT_TRUE(ClaudeHooks::candidates(home.path() + "/missing").empty());

  ClaudeHooks::Folder folder{"/home/ann/.claude/settings.json", true, false, false, {}};
  auto row = ClaudeHooks::row(folder, "/home/ann");
  EXPECT_EQ(row.path, "~/.claude");
  EXPECT_EQ(row.status, "Not connected");
  EXPECT_EQ(row.buttons, std::vector<std::string>{"Connect\u2026"});
  folder.installed = true;
  folder.current = true;
  EXPECT_EQ(ClaudeHooks::row(folder, "/home/ann").buttons, std::vector<std::string>{"Disconnect"});
  folder.current = false;
  row = ClaudeHooks::row(folder, "/home/ann");
  EXPECT_EQ(row.status, "Connected to an older Tavlo location");
  EXPECT_EQ(row.buttons, (std::vector<std::string>{"Update", "Disconnect"}));
}

TEST_F(SettingsWindowTest, ClaudePaneConnectsUpdatesAndDisconnectsHooksOneRunAtATime) {
  std::filesystem::create_directories(home_.path() + "/.claude");
  std::filesystem::create_directories(home_.path() + "/.claude-work");
  std::ofstream(home_.path() + "/.claude-work/settings.json") << "{}";
  std::filesystem::create_directories(home_.path() + "/.claude-broken");
  std::ofstream(home_.path() + "/.claude-broken/settings.json") << "{";
  claude_[home_.path() + "/.claude"] = {false, true};
  claude_[home_.path() + "/.claude-work"] = {true, false};
  ASSERT_TRUE(
      platform::Defaults::standard().set("settingsPane", platform::Plist::string("claude")));
  open();
  window_->show();
  auto rowOf = [&](const char* name) {
    return child(("claudeRow-" + home_.path() + name).c_str());
  };
  auto button = [&](const char* name, const char* title) -> QPushButton* {
    auto* row = rowOf(name);
    if (!row) return nullptr;
    for (auto* found : row->findChildren<QPushButton*>()) {
      if (found->text() == title) return found;
    }
    return nullptr;
  };
  ASSERT_TRUE(spinUntil([&] { return rowOf("/.claude") != nullptr; }));
  EXPECT_TRUE(rowOf("/.claude-work"));
  EXPECT_FALSE(rowOf("/.claude-broken")) << "a folder the daemon refuses is left out";
  EXPECT_TRUE(button("/.claude-work", "Update"));
  testing::saveScreenshot(*window_, "settings-claude");

  // Connect… shows what would be added; Cancel runs nothing.
  button("/.claude", "Connect\u2026")->click();
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
  testing::saveScreenshot(*child("claudeSheet"), "settings-claude-sheet");
  auto before = runs_.size();
  for (auto* found : child("claudeSheet")->findChildren<QPushButton*>()) {
    if (found->text() == "Cancel") found->click();
  }
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") == nullptr; }));
  EXPECT_EQ(runs_.size(), before);

  button("/.claude", "Connect\u2026")->click();
  ASSERT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
  child<QPushButton>("addHooks")->click();
  EXPECT_FALSE(rowOf("/.claude")->isEnabled()) << "rows wait for the change and its reload";
  ASSERT_TRUE(spinUntil(
      [&] { return button("/.claude", "Disconnect") && rowOf("/.claude")->isEnabled(); }));
  EXPECT_EQ(claude_[home_.path() + "/.claude"].installed, true);

  button("/.claude-work", "Update")->click();
  ASSERT_TRUE(spinUntil([&] {
    return button("/.claude-work", "Update") == nullptr && rowOf("/.claude-work")->isEnabled();
  }));
  EXPECT_TRUE(button("/.claude-work", "Disconnect"));
  button("/.claude-work", "Disconnect")->click();
  ASSERT_TRUE(spinUntil([&] { return button("/.claude-work", "Connect\u2026") != nullptr; }));

  // A refused change shows the daemon's words, or ours when it gave none.
  auto install = [&](const char* reply) {
    installReply_ = reply;
    button("/.claude-work", "Connect\u2026")->click();
    EXPECT_TRUE(spinUntil([&] { return child("claudeSheet") != nullptr; }));
    child<QPushButton>("addHooks")->click();
    EXPECT_TRUE(spinUntil([&] { return child("claudeError") != nullptr; }));
    return child<IconLabel>("claudeError")->text()->text().toStdString();
  };
  EXPECT_EQ(install(R"({"error": "couldn't back up the settings: denied"})"),
            "couldn't back up the settings: denied");
  EXPECT_EQ(install(R"({"ok": false})"), "Couldn't change Claude Code's settings.");
  EXPECT_EQ(install("not json"), "Couldn't change Claude Code's settings.");
  // The list drawn anew shows at the next turn of the event loop.
  ASSERT_TRUE(spinUntil([&] { return child("claudeError")->isVisible(); }));
  testing::saveScreenshot(*window_, "settings-claude-refused");
  EXPECT_EQ(maxRunning_, 1) << "the daemon runs one at a time";
}

TEST(AboutPaneModel, VersionFromTheBundle) {
  testing::TempHome home;
  auto plist = home.path() + "/Info.plist";
  auto write = [&](const std::string& entries) {
    std::ofstream(plist) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">"
                            "<dict>"
                         << entries << "</dict></plist>\n";
  };
  write(
      "<key>CFBundleShortVersionString</key><string>2.1</string>"
      "<key>CFBundleVersion</key><string>57</string>");
  EXPECT_EQ(AboutPaneModel::version(plist), "2.1 (57)");
  write(
      "<key>CFBundleShortVersionString</key><string>2.1</string>"
      "<key>CFBundleVersion</key><integer>57</integer>");
  EXPECT_EQ(AboutPaneModel::version(plist), "2.1 (\u2014)");
  write("");
  EXPECT_EQ(AboutPaneModel::version(plist), "\u2014 (\u2014)");
  EXPECT_EQ(AboutPaneModel::version(std::nullopt), "\u2014 (\u2014)");
  EXPECT_TRUE(AboutPaneModel::subtitle("2.1 (57)").starts_with("Version 2.1 (57) \u00b7 "));
}

TEST_F(SettingsWindowTest, AboutPaneDrivesTheUpdaterAndOpensTheAcknowledgements) {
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
  EXPECT_FALSE(updater_->automatically_checks);
  EXPECT_TRUE(child<ToggleSwitch>("automaticInstalls")->isChecked());
  EXPECT_FALSE(child<ToggleSwitch>("automaticInstalls")->isEnabled());

  child<QPushButton>("acknowledgements")->click();
  QWidget* list = nullptr;
  for (auto* widget : window_->findChildren<QWidget*>()) {
    if (dynamic_cast<AcknowledgementsView*>(widget)) list = widget;
  }
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->isVisibleTo(window_.get()));
  EXPECT_FALSE(child<QPushButton>("checkNow")->isVisibleTo(window_.get()));
  testing::saveScreenshot(*window_, "settings-about-acknowledgements");
  child<QPushButton>("aboutBack")->click();
  EXPECT_TRUE(child<QPushButton>("checkNow")->isVisibleTo(window_.get()));
}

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
