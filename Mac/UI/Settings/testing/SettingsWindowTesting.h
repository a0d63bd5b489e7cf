/*
 * Connects a real AppModel and DaemonClient to a fake daemon, and gives the window callbacks that
 * record what they are asked and answer from the fixture's fields. A test sets those fields first,
 * then calls open(), which builds the models, waits for the daemon's state to arrive and creates
 * the window last. After that the test acts through child() and choose() and reads the recorded
 * values. Many callbacks read their field when called, so a later change to it takes effect
 * without opening again.
 */
#pragma once

// The settings window over the app's models, fed by a stand-in for the daemon: the fixture of the
// window's and its panes' tests, which find the panes' widgets by their object names.

#include <chrono>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <QLabel>
#include <QListWidget>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "Mac/UI/Settings/SettingsWindow.h"
#include "Mac/UI/testing/Screenshot.h"
#include "Mac/Updates/Updates.h"
#include "platform/updater/testing/fake_updater.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::testing {

// The settings window over the app's models, fed by a stand-in for the daemon.
class SettingsWindowTest : public ::testing::Test {
 protected:
  using json = nlohmann::json;
  static constexpr const char* kCode = "access-code-for-the-settings";

  SettingsWindowTest() {
    testing::ensureWidgetApplication();
    // daemonUp_ is read for each request, so a test can flip it and call refresh() to see the
    // daemon go down or come back.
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
    // An hour between refreshes keeps the periodic one out of a test's run; later refreshes come
    // from refresh().
    options.refreshInterval = std::chrono::hours(1);
    model_ = std::make_unique<AppModel>(options);
    ASSERT_TRUE(spinUntil([&] { return model_->server().running() == daemonUp_; }));
    Onboarding::Options flowOptions;
    // Drops the request without ever answering it.
    flowOptions.fetch = [](auto) {};
    assistant_ = std::make_unique<Onboarding>(flowOptions);
    Updates::Options updateOptions;
    // The updater belongs to Updates, but its state is shared with updater_, so a test can still
    // inspect it after handing the updater over.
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
    // From here on the fixture's values replace those in `base`, except for openUrl, which is kept
    // when set, and chooseFolders, which is kept when realFolderDialog_ is true.
    actions.updates = updates_.get();
    actions.installedTerminals = [this] { return installed_; };
    if (!realFolderDialog_) actions.chooseFolders = [this] { return chosen_; };
    actions.homeAssistant = homeAssistant_.get();
    actions.claude.home = home_.path();
    actions.claude.run = [this](std::vector<std::string> args,
                                std::function<void(std::optional<std::string>)> done) {
      runs_.push_back(args);
      // maxRunning_ keeps the highest number of runs in flight at once. Two runs started before
      // the event loop turns give 2; two run one after the other give 1.
      ++running_;
      maxRunning_ = std::max(maxRunning_, running_);
      // Answers a moment later, as a child process would.
      QTimer::singleShot(0, [this, args, done] {
        // Counted down before the answer is delivered, so a run started from within `done` isn't
        // counted as overlapping this one.
        --running_;
        done(claudeSetup(args));
      });
    };
    if (!actions.openUrl)
      actions.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    // The question's text goes into the same list as opened windows and links, in the order they
    // happened.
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
  // Gives null when no widget has both this name and this type.
  template <class Widget = QWidget>
  Widget* child(const char* name) {
    return window_->findChild<Widget*>(name);
  }
  int badges() {
    int shown = 0;
    for (auto* badge : window_->findChildren<QLabel*>("attention")) {
      // Asks whether the badge would show if the window did, so the count also works for a window
      // that was never shown.
      shown += badge->isVisibleTo(window_.get());
    }
    return shown;
  }
  // Chooses a sidebar row as the user does.
  void choose(const char* title) {
    auto* sidebar = child<QListWidget>("sidebar");
    for (int i = 0; i < sidebar->count(); ++i) {
      // Rows are matched by their accessible text, not by the text they display.
      if (sidebar->item(i)->data(Qt::AccessibleTextRole).toString() == title) {
        sidebar->setCurrentRow(i);
        return;
      }
    }
    ADD_FAILURE() << "no row " << title;
  }

  // Members are destroyed in reverse order, so the home folder outlasts everything that may use
  // it.
  testing::TempHome home_;
  testing::FakeApp daemon_{kCode, 0};
  // Has to come after daemon_, whose port it reads during construction. Both sides are given the
  // same access code.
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
  // A folder missing from this map gets the invalid-settings error from claudeSetup(), so a test
  // must add an entry for each folder that should work.
  std::map<std::string, Hooks> claude_;
  std::optional<std::string> installReply_;
  std::vector<std::vector<std::string>> runs_;
  int running_ = 0;
  int maxRunning_ = 0;
  // Expects the action and then the folder; at() throws when either is absent. Status and preview
  // change nothing.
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
    // A canned reply returns before the hooks are changed, so a failed install leaves the folder
    // as it was.
    if (action == "install" && installReply_) return installReply_;
    // Install leaves {true, true}. Any other action that gets here, such as an uninstall, leaves
    // {false, true}.
    found->second = {action == "install", true};
    return R"({"ok": true})";
  }
  TerminalPaneModel::Installed installed_;
  std::optional<std::vector<std::string>> chosen_;
  bool realFolderDialog_ = false;
  MonitorSettingsDraft* monitorDraft_ = nullptr;
  bool betterDisplay_ = false;
  // Declared after the models it refers to, so it is destroyed before them.
  std::unique_ptr<SettingsWindow> window_;
  std::vector<std::string> opened_;
};

}  // namespace tavlo::testing
