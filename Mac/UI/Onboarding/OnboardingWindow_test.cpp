/*
 * Drives the setup window through its five pages over an AppModel, an Onboarding flow and a
 * PairingModel that talk to a fake daemon, while RecordingServices stands in for the system. A
 * test first puts the saved step, routes and service states in place, then calls open(), which
 * builds the models and the window, and then clicks the window's own buttons. Status changes reach
 * the window through a refresh of the model, and work the flow schedules is held in a list until a
 * test runs it. What the tests check is the widgets, the saved defaults and the recorded calls.
 */
#include "Mac/UI/Onboarding/OnboardingWindow.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/PermissionRow.h"
#include "Mac/UI/Onboarding/Onboarding.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/defaults/defaults.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using Step = Onboarding::Step;
using testing::spinUntil;

// Given to the fake daemon and returned by the client's callback, so both sides hold the same
// code.
constexpr const char* kCode = "access-code-for-the-assistant";

// The walkthrough's expectations are tied to these values: the toggle's count of 3 and the
// download link behind the Tailscale row both follow from what is reported as absent here.
constexpr const char* kReport = R"({
  "macApp": true, "monitors": 1, "gameMode": false, "homeAssistant": false,
  "terminal": {"backend": "tmux", "available": ["tmux", "shell"]},
  "developer": {"docker": true, "homebrew": true},
  "codingAgents": {"claudeCode": false},
  "tailscale": {"running": false, "name": null, "ips": []}})";

// The assistant over the app's models, fed by a stand-in for the daemon.
class OnboardingWindowTest : public ::testing::Test {
 protected:
  // Registers the replies of a healthy daemon before open() makes the first request. A test that
  // needs a failure registers the same path again.
  OnboardingWindowTest() {
    testing::ensureWidgetApplication();
    // The body is built anew for each request from devices_, so a test that assigns devices_ sees
    // the change at the next refresh, with no new route.
    daemon_.route("GET", "/local/status", [this](const testing::FakeRequest&) {
      testing::FakeReply reply;
      reply.body = json{{"version", "1.4.0"}, {"devices", devices_}}.dump();
      return reply;
    });
    daemon_.route("GET", "/local/capabilities", [](const testing::FakeRequest&) {
      testing::FakeReply reply;
      reply.body = kReport;
      return reply;
    });
    daemon_.route("POST", "/local/pair/invite", [](const testing::FakeRequest&) {
      testing::FakeReply reply;
      reply.body = json{{"url", "tavlo://pair?v=1&id=A&name=Studio&pin=p&s=secret"},
                        {"expiresIn", 300},
                        {"name", "Studio"},
                        {"tailscale", false},
                        {"endpoints", json::array()}}
                       .dump();
      return reply;
    });
    services_ = std::make_shared<testing::RecordingServices>();
    // Starts with accessibility missing, so the permissions page has something to ask for; a test
    // that wants it granted sets this to true before open().
    services_->accessible = false;
  }

  // Kept out of the constructor so that a test can first set the saved step, the routes and the
  // service states. The window is built but not shown. The function returns void because
  // ASSERT_TRUE requires it.
  void open() {
    AppModel::Options options;
    options.services = services_;
    options.daemon = &client_;
    // Long enough that no periodic refresh comes in the middle of a test; after the first status
    // read, changes arrive when refresh() asks for them.
    options.refreshInterval = std::chrono::hours(1);
    model_ = std::make_unique<AppModel>(options);
    // Waits for the first status read, so the flow and the window are created with the server
    // already known to be running.
    ASSERT_TRUE(spinUntil([&] { return model_->server().running(); }));
    Onboarding::Options flowOptions;
    flowOptions.fetch = Onboarding::fetchFrom(client_);
    // Drops the delay and keeps the work, so a test decides when the flow moves on and needs no
    // real waiting.
    flowOptions.schedule = [this](std::chrono::milliseconds, std::function<void()> work) {
      advances_.push_back(std::move(work));
    };
    flow_ = std::make_unique<Onboarding>(flowOptions);
    PairingModel::Options pairingOptions;
    pairingOptions.daemon = &client_;
    pairing_ = std::make_unique<PairingModel>(pairingOptions);
    OnboardingWindow::Actions actions;
    actions.openWindow = [this](const std::string& id) { opened_.push_back("window " + id); };
    actions.openUrl = [this](const std::string& url) { opened_.push_back(url); };
    window_ = std::make_unique<OnboardingWindow>(*flow_, *model_, *pairing_, actions);
  }

  QPushButton* button(const char* name) { return window_->findChild<QPushButton*>(name); }
  // Where `widget` lies in the window.
  QRect placed(const QWidget* widget) {
    // Maps to window coordinates, so that widgets with different parents, such as the panel's
    // parts and the footer's divider, can be compared.
    return QRect(widget->mapTo(window_.get(), QPoint(0, 0)), widget->size());
  }
  // The pairing panel at its own height on the pair page, not stretched to the page's: the title
  // and the subtitle as tall as their text with 6 points between them, and "Can't scan?", folded
  // or not, above the footer's divider with the room left over below it.
  void expectPairPageLaidOutAsDrawn() {
    auto* page = window_->findChild<QWidget*>("page-pair");
    ASSERT_TRUE(page);
    auto* title = page->findChild<QLabel*>("title");
    auto* subtitle = page->findChild<QLabel*>("subtitle");
    auto* cantScan = page->findChild<QWidget*>("cantScan");
    auto* help = page->findChild<QWidget*>("help");
    auto* divider = window_->findChild<QWidget*>("footerDivider");
    ASSERT_TRUE(title && subtitle && cantScan && help && divider);
    auto* panel = page->findChild<QWidget*>("panel");
    ASSERT_TRUE(panel);
    // A label given spare height by its layout would be taller than heightForWidth says for its
    // width, so equality shows that it wasn't stretched.
    EXPECT_EQ(title->height(), title->heightForWidth(title->width()));
    EXPECT_EQ(subtitle->height(), subtitle->heightForWidth(subtitle->width()));
    // QRect::bottom() is top + height - 1, hence the extra 1. A title at 100 with height 30 has
    // its bottom at 129; a subtitle at 136 then gives 136 - 129 - 1 = 6.
    EXPECT_EQ(placed(subtitle).top() - placed(title).bottom() - 1, 6);
    EXPECT_EQ(panel->height(), panel->heightForWidth(panel->width()));
    EXPECT_LT(placed(cantScan).bottom(), placed(divider).top());
    static_cast<QAbstractButton*>(cantScan)->click();
    EXPECT_TRUE(help->isVisible());
    testing::saveScreenshot(*window_, "onboarding-pair-help");
    EXPECT_EQ(placed(help).top() - placed(cantScan).bottom() - 1, 6);
    // Checked again because the unfolded help changes the height the panel needs.
    EXPECT_EQ(panel->height(), panel->heightForWidth(panel->width()));
    EXPECT_LT(placed(help).bottom(), placed(divider).top());
    // Folds the help again, leaving the page as it was for the steps that follow.
    static_cast<QAbstractButton*>(cantScan)->click();
  }
  QPushButton* buttonTitled(const QString& title) {
    for (auto* found : window_->findChildren<QPushButton*>()) {
      if (found->text() == title && found->isVisibleTo(window_.get())) return found;
    }
    return nullptr;
  }
  // Matches the whole text, not a part of it. isVisibleTo() asks whether the label would show if
  // the window did, so a label inside a hidden page or section doesn't count.
  bool shows(const QString& text) {
    for (auto* label : window_->findChildren<QLabel*>()) {
      if (label->text() == text && label->isVisibleTo(window_.get())) return true;
    }
    return false;
  }
  // Reads the status again, so the model takes the devices the daemon now reports.
  void refresh() {
    // The callback marks the end of this very refresh; running() couldn't, since it may hold
    // already from an earlier read.
    bool done = false;
    model_->server().refresh([&] { done = true; });
    ASSERT_TRUE(spinUntil([&] { return done; }));
  }

  testing::TempHome home_;
  testing::FakeApp daemon_{kCode, 0};
  // Takes its port from daemon_, so it has to be declared after it.
  DaemonClient client_{{daemon_.port(), [] { return std::string(kCode); }}};
  json devices_ = json::array();
  std::shared_ptr<testing::RecordingServices> services_;
  // Members are destroyed in reverse order, so window_ goes before the pairing, flow and model it
  // refers to, and these go before client_, which they were given. Keep this order when adding
  // members.
  std::unique_ptr<AppModel> model_;
  std::unique_ptr<Onboarding> flow_;
  std::unique_ptr<PairingModel> pairing_;
  std::unique_ptr<OnboardingWindow> window_;
  std::vector<std::function<void()>> advances_;
  // Both actions write to this one list, so a test can check their order as well; windows carry
  // the prefix "window ", web pages are the bare address.
  std::vector<std::string> opened_;
};

TEST_F(OnboardingWindowTest, WalksThroughThePagesWithTheFooter) {
  open();
  window_->show();
  EXPECT_EQ(window_->windowTitle(), "Set Up Tavlo");
  EXPECT_EQ(window_->size(), QSize(580, 640));
  ASSERT_TRUE(window_->findChild<QWidget*>("page-welcome"));
  EXPECT_FALSE(button("back")->isVisible());
  EXPECT_EQ(button("primary")->text(), "Get Started");
  EXPECT_EQ(window_->findChild<QWidget*>("dots")->accessibleName(), "Step 1 of 5: Welcome");
  testing::saveScreenshot(*window_, "onboarding-welcome");

  button("primary")->click();
  ASSERT_TRUE(spinUntil([&] { return window_->findChild<QWidget*>("page-permissions"); }));
  EXPECT_TRUE(button("back")->isVisible());
  // Accessibility is missing: the stand-in's states show on the rows, and the footer skips.
  std::vector<PermissionRow*> rows;
  // The indexes below rely on the order in which findChildren() walks the widgets; rows[1] is the
  // accessibility row, as its click shows.
  for (auto* widget : window_->findChildren<QWidget*>()) {
    if (auto* row = dynamic_cast<PermissionRow*>(widget)) rows.push_back(row);
  }
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]->state().control, PermissionRowState::Control::allowed);
  EXPECT_EQ(rows[1]->state().control, PermissionRowState::Control::allow);
  EXPECT_EQ(button("primary")->text(), "Skip for Now");
  EXPECT_FALSE(button("primary")->isDefault());
  // The automation permission has been read by now although appBecameActive() was never called.
  EXPECT_NE(std::find(services_->calls.begin(), services_->calls.end(), "automation"),
            services_->calls.end());
  // Asking doesn't grant anything: the service still reports accessibility as missing, so the row
  // keeps a button, now with another title. The row pointer is used again after the click, so the
  // page must update its rows in place here.
  rows[1]->button()->click();
  EXPECT_EQ(flow_->asked(), std::set<Permission>{Permission::accessibility});
  EXPECT_EQ(rows[1]->button()->text(), "Open Settings…");
  testing::saveScreenshot(*window_, "onboarding-permissions");
  // Granted at the next refresh pass: the footer turns to "Continue".
  services_->accessible = true;
  // The footer is checked right after this call, without spinning the event loop, so the change
  // has to reach it synchronously.
  model_->permissions().refresh();
  EXPECT_EQ(button("primary")->text(), "Continue");
  EXPECT_TRUE(button("primary")->isDefault());

  button("primary")->click();
  // The report arrives through the daemon client, so the rows can be looked up only once the flow
  // holds it.
  ASSERT_TRUE(spinUntil([&] { return flow_->capabilities().has_value(); }));
  EXPECT_EQ(window_->findChild<QWidget*>("dots")->accessibleName(), "Step 3 of 5: This Mac");
  EXPECT_TRUE(window_->findChild<QWidget*>("integration-globe"));
  auto* more = window_->findChild<QToolButton*>("moreToggle");
  ASSERT_TRUE(more);
  EXPECT_EQ(more->text(), "3 more not found on this Mac");
  EXPECT_FALSE(window_->findChild<QWidget*>("integration-sparkles")->isVisible());
  more->click();
  // Looked up again rather than kept from before the click, since rendering a page builds its
  // widgets anew.
  EXPECT_TRUE(window_->findChild<QWidget*>("integration-sparkles")->isVisible());
  testing::saveScreenshot(*window_, "onboarding-integrations");

  // "Set Up…" on Home Assistant chooses its pane and opens the settings; the assistant stays.
  auto* homeAssistant = window_->findChild<QWidget*>("integration-house.fill");
  ASSERT_TRUE(homeAssistant);
  auto* setUp = homeAssistant->findChild<QPushButton*>();
  ASSERT_TRUE(setUp);
  EXPECT_EQ(setUp->text(), "Set Up…");
  setUp->click();
  EXPECT_EQ(platform::Defaults::standard().stringValue("settingsPane"), "homeAssistant");
  window_->findChild<QWidget*>("integration-globe")->findChild<QPushButton*>()->click();
  // Comparing the whole list also proves that nothing else was opened on the earlier pages.
  EXPECT_EQ(opened_,
            (std::vector<std::string>{"window setup", "https://tailscale.com/download/mac"}));

  button("primary")->click();
  ASSERT_TRUE(window_->findChild<QWidget*>("page-pair"));
  EXPECT_EQ(button("primary")->text(), "Pair Later");
  // The layout is measured only once the invitation is there, so the panel has its final content.
  ASSERT_TRUE(spinUntil([&] { return pairing_->phase().kind == PairingModel::Phase::kReady; }));
  testing::saveScreenshot(*window_, "onboarding-pair");
  expectPairPageLaidOutAsDrawn();
  button("primary")->click();
  ASSERT_TRUE(window_->findChild<QWidget*>("page-done"));
  EXPECT_EQ(button("primary")->text(), "Done");
  // Accessibility is granted by now but devices_ is still empty, and that alone keeps the title
  // from "You're all set".
  EXPECT_EQ(window_->findChild<QLabel*>("doneTitle")->text(), "Almost there");
  testing::saveScreenshot(*window_, "onboarding-done-almost");

  // "Back" from the last page shows the pair page.
  button("back")->click();
  EXPECT_EQ(flow_->step(), Step::pair);
  // The first click goes from the pair page to the last one; the second is "Done", which closes
  // the window, sets "onboarded" and removes the saved step.
  button("primary")->click();
  button("primary")->click();
  EXPECT_FALSE(window_->isVisible());
  EXPECT_TRUE(platform::Defaults::standard().boolValue("onboarded"));
  EXPECT_FALSE(platform::Defaults::standard().object("onboardingStep"));
  EXPECT_FALSE(Onboarding::shouldPresent(false, false));
}

TEST_F(OnboardingWindowTest, IntegrationsWaitForAReportAndReloadWhenTheAppComesBack) {
  daemon_.route("GET", "/local/capabilities", [](const testing::FakeRequest&) {
    testing::FakeReply reply;
    reply.status = 502;
    reply.body = R"({"error": "the app isn't answering"})";
    return reply;
  });
  // The saved step counts from zero: 2 is the page the dots call "Step 3 of 5". It must be stored
  // before open(), which creates the flow that starts from it.
  ASSERT_TRUE(platform::Defaults::standard().set("onboardingStep", platform::Plist::integer(2)));
  open();
  window_->show();
  // Waits until the failed request is over, so the label checked next is what stays after the
  // failure, not only what shows during loading.
  ASSERT_TRUE(spinUntil([&] { return !flow_->loadingCapabilities(); }));
  auto* looking = window_->findChild<QLabel*>("looking");
  ASSERT_TRUE(looking);
  EXPECT_EQ(looking->text(), "Looking around this Mac…") << "the daemon runs";
  testing::saveScreenshot(*window_, "onboarding-integrations-looking");

  daemon_.route("GET", "/local/capabilities", [](const testing::FakeRequest&) {
    testing::FakeReply reply;
    reply.body = kReport;
    return reply;
  });
  // Stands for the user's return to the app; on this page it fetches the report again, and the new
  // route now answers with a good one.
  window_->appBecameActive();
  ASSERT_TRUE(spinUntil([&] { return flow_->capabilities().has_value(); }));
  EXPECT_TRUE(window_->findChild<QWidget*>("integration-globe"));
}

TEST_F(OnboardingWindowTest, PairPageOffersARestartWhileTheServerIsDown) {
  ASSERT_TRUE(platform::Defaults::standard().set("onboardingStep", platform::Plist::integer(3)));
  open();
  // Replaced only after open(), which waits for a running server and would fail with this reply in
  // place.
  daemon_.route("GET", "/local/status", [](const testing::FakeRequest&) {
    testing::FakeReply reply;
    reply.status = 500;
    reply.body = "not json";
    return reply;
  });
  refresh();
  ASSERT_FALSE(model_->server().running());
  window_->show();
  auto* restart = button("restartServer");
  ASSERT_TRUE(restart);
  EXPECT_TRUE(shows("Pair your iPhone or iPad"));
  testing::saveScreenshot(*window_, "onboarding-pair-server-down");
  restart->click();
  EXPECT_NE(std::find(services_->calls.begin(), services_->calls.end(), "restart"),
            services_->calls.end());
}

TEST_F(OnboardingWindowTest, MovesToTheLastPageOnceAPhonePairsThereAndTurnsOnOpenAtLogin) {
  ASSERT_TRUE(platform::Defaults::standard().set("onboardingStep", platform::Plist::integer(3)));
  services_->accessible = true;
  open();
  window_->show();
  // Set after open(), so the window sees the number of devices rise from 0 to 1 while it is on the
  // pair page.
  devices_ = json::array({{{"id", "d1"}, {"name", "Anna's iPhone"}, {"lastSeen", 0}}});
  refresh();
  // Pairing schedules a single move and doesn't make it yet: the pair page stays, with its footer
  // at "Continue", until the stored work is run.
  ASSERT_EQ(advances_.size(), 1u);
  EXPECT_EQ(button("primary")->text(), "Continue");
  advances_[0]();
  ASSERT_EQ(flow_->step(), Step::done);
  EXPECT_EQ(window_->findChild<QLabel*>("doneTitle")->text(), "You're all set");
  EXPECT_TRUE(shows("Paired with Anna's iPhone"));

  // The first launch turned Open at login on; the switch turns it off and on again.
  auto* login = window_->findChild<ToggleSwitch*>("loginSwitch");
  ASSERT_TRUE(login);
  EXPECT_TRUE(login->isChecked());
  login->click();
  EXPECT_FALSE(model_->general().launchAtLogin());
  EXPECT_EQ(services_->calls.back(), "login item off");
  // Finds the switch afresh after each click instead of reusing `login`, whose page may have been
  // rebuilt by the change.
  window_->findChild<ToggleSwitch*>("loginSwitch")->click();
  EXPECT_TRUE(model_->general().launchAtLogin());
  EXPECT_TRUE(window_->findChild<ToggleSwitch*>("loginSwitch")->isChecked());
  EXPECT_EQ(services_->calls.back(), "login item on");
  testing::saveScreenshot(*window_, "onboarding-done-ready");

  // A refused change: the switch shows the real state and the line the reason.
  services_->loginFailure = "Operation not permitted";
  // Tries to turn the login item off. The service refuses, so the switch must come back checked,
  // and the detail line must match the error held by the model.
  window_->findChild<ToggleSwitch*>("loginSwitch")->click();
  EXPECT_TRUE(window_->findChild<ToggleSwitch*>("loginSwitch")->isChecked());
  EXPECT_EQ(window_->findChild<QLabel*>("loginDetail")->text().toStdString(),
            *model_->general().launchAtLoginError());
  testing::saveScreenshot(*window_, "onboarding-done-login-refused");
}

}  // namespace
}  // namespace tavlo
