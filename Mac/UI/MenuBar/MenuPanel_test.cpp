/*
 * Runs a real MenuPanel over an AppModel fed by a fake daemon and recording services, and checks
 * the widgets it draws and the calls its buttons cause. A test first sets the daemon's reply with
 * setStatus and the services' flags, then calls startModel, and only then builds the panel, since
 * startModel reads both. Widgets are looked up by object name or button text. After a change of
 * the model the tests spin the event loop until the panel has followed; after a change of the
 * fixture's own fields they call settle.
 */
#include "Mac/UI/MenuBar/MenuPanel.h"

#include <unistd.h>

#include <ctime>
#include <string>

#include <gtest/gtest.h>
#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>
#include <nlohmann/json.hpp>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/Common/Controls.h"
#include "Mac/UI/Common/testing/Backdrop.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

constexpr const char* kCode = "panel-test-code";
const std::string kPid = std::to_string(::getpid());

// A model over recorded services and a fake daemon, and the panel over it.
class MenuPanelTest : public ::testing::Test {
 protected:
  // Qt needs its application object before the first QWidget exists, so that comes first. The
  // route handler reads `status` and `statusUp` under the mutex at each request, so a later
  // setStatus changes the next reply without a new route. The actions only append to `calls`,
  // which lets a test compare what was pressed and in which order.
  MenuPanelTest() {
    testing::ensureWidgetApplication();
    daemon.route("GET", "/local/status", [this](const testing::FakeRequest&) {
      std::lock_guard guard(mutex);
      testing::FakeReply reply;
      reply.status = statusUp ? 200 : 503;
      reply.body = statusUp ? status : "down";
      return reply;
    });
    actions.openWindow = [this](const std::string& id) { calls.push_back("open " + id); };
    actions.quit = [this] { calls.push_back("quit"); };
    actions.installUpdate = [this] { calls.push_back("install"); };
    actions.viewUpdate = [this] { calls.push_back("view"); };
    actions.removeVirtualDisplay = [this] { calls.push_back("remove display"); };
    // Reads the fixture's fields each time the panel gathers its inputs. Assigning one of them
    // tells nobody, so a test has to draw again, with settle, to see it.
    actions.addInputs = [this](MenuState::Inputs& in) {
      in.updateReady = updateReady;
      in.updateWaiting = updateWaiting;
      in.virtualDisplay = virtualDisplay;
    };
  }

  // `devices` is the inside of a JSON array: objects joined by commas, or an empty string for no
  // devices. The model sees the new reply only at its next refresh. With `up` false the body is
  // kept but the daemon answers 503 instead.
  void setStatus(std::string devices, bool up = true) {
    std::lock_guard guard(mutex);
    status = R"({"version":"1.0","appPid":)" + kPid + R"(,"devices":[)" + devices + "]}";
    statusUp = up;
  }
  // Returns a model that has finished one refresh and whose stream counts as listening. Call
  // setStatus and set the services' flags before it. The waits use EXPECT_TRUE because the ASSERT
  // macros can't be used in a function that returns a value.
  std::unique_ptr<AppModel> startModel() {
    AppModel::Options options;
    options.services = services;
    options.daemon = &client;
    // An hour outlasts a test, so no periodic refresh comes between a test's steps; the tests ask
    // for one themselves.
    options.refreshInterval = 1h;
    auto model = std::make_unique<AppModel>(options);
    refresh(*model);
    // The stream server is listening.
    StreamStatus listening;
    listening.listening = true;
    services->onStatus(listening);
    // Without this wait a panel built next could still find the listener down and show a red
    // status line.
    EXPECT_TRUE(testing::spinUntil([&] { return model->stream().listening; }));
    return model;
  }
  // Starts a refresh and spins the event loop until its callback has run. The ASSERT leaves only
  // this helper, so the calling test goes on after a failure here.
  void refresh(AppModel& model) {
    bool done = false;
    model.server().refresh([&] { done = true; });
    ASSERT_TRUE(testing::spinUntil([&] { return done; }));
  }
  // Gives null when no descendant has both the name and the type; the default type matches any
  // widget. Look a widget up again after a redraw instead of keeping the pointer, because a redraw
  // may replace it.
  template <class T = QWidget>
  T* find(QWidget& panel, const QString& name) {
    return panel.findChild<T*>(name);
  }
  // `isVisibleTo` asks whether the button would show if the panel did, so this also works in tests
  // that never call show(). The first match wins, and null means there is none.
  QPushButton* button(QWidget& panel, const QString& text) {
    for (auto* candidate : panel.findChildren<QPushButton*>()) {
      if (candidate->text() == text && candidate->isVisibleTo(&panel)) return candidate;
    }
    return nullptr;
  }
  // Draws at once, then delivers the pending deferred deletions. Widgets given to deleteLater are
  // thus gone before the next lookup, which could otherwise find an old one under the same name.
  void settle(MenuPanel& panel) {
    panel.render();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }

  testing::TempHome home;
  testing::FakeApp daemon{kCode, 0};
  // Takes its port from `daemon`, so it must stay declared after it: members are built in the
  // order of declaration.
  DaemonClient client{{daemon.port(), [] { return std::string(kCode); }}};
  std::shared_ptr<testing::RecordingServices> services =
      std::make_shared<testing::RecordingServices>();
  std::mutex mutex;
  std::string status;
  bool statusUp = true;
  MenuActions actions;
  std::vector<std::string> calls;
  std::optional<std::string> updateReady, updateWaiting;
  std::optional<MenuState::Inputs::Size> virtualDisplay;
};

// Both devices were last seen five minutes ago.
const std::string kFiveMinutesAgo = std::to_string(std::time(nullptr) - 300);
// `shell` is true, so this device makes Full Disk Access count as needed. The raw string stops
// after "lastSeen": so that the time can be appended as a bare number before the closing brace.
const std::string kPhone =
    R"({"id":"d1","name":"Ana's iPhone","kind":"iphone","shell":true,"lastSeen":)" +
    kFiveMinutesAgo + "}";
// `shell` is false, so on its own this device never brings up the Full Disk Access row.
const std::string kTablet =
    R"({"id":"d2","name":"Kitchen iPad","kind":"ipad","shell":false,"lastSeen":)" +
    kFiveMinutesAgo + "}";

TEST_F(MenuPanelTest, ShowsTheModelAndFollowsItsChanges) {
  setStatus(kPhone + "," + kTablet);
  // kPhone has a shell, so without disk access the attention card would appear and the check for
  // its absence below would fail.
  services->disk = true;
  auto model = startModel();
  MenuPanel panel(*model, actions);
  testing::paintWhite(panel);
  panel.show();
  EXPECT_EQ(panel.width(), MenuPanel::kWidth);
  ASSERT_NE(find<QLabel>(panel, "status"), nullptr);
  EXPECT_EQ(find<QLabel>(panel, "status")->text(), "Ready for your iPhone");
  EXPECT_EQ(find(panel, "attention"), nullptr);
  updateReady = "1.4";
  virtualDisplay = MenuState::Inputs::Size{1179.6, 2556};
  settle(panel);
  EXPECT_FALSE(testing::saveScreenshot(panel, "menu-panel-ready").empty());

  // The switch pauses through the model, and the panel follows.
  auto* remote = find<ToggleSwitch>(panel, "remoteAccess");
  ASSERT_NE(remote, nullptr);
  remote->click();
  EXPECT_TRUE(model->general().paused());
  // The click changes the model at once but the panel only later, from the event loop. The label
  // is looked up on each pass because the redraw may have replaced it.
  ASSERT_TRUE(testing::spinUntil([&] {
    auto* status = find<QLabel>(panel, "status");
    return status && status->text() == "Paused. Your iPhone can't view or control this Mac.";
  }));
  EXPECT_FALSE(find<ToggleSwitch>(panel, "remoteAccess")->isChecked());
  EXPECT_EQ(find<ToggleSwitch>(panel, "remoteAccess")->toolTip(),
            "Let your iPhone view and control this Mac again");

  // The update card's and the virtual display's buttons, and the command rows.
  button(panel, "Restart to Update")->click();
  button(panel, "Remove")->click();
  for (const char* row : {"Pair iPhone or iPad…", "Settings…", "Quit Tavlo"}) {
    auto* command = find<QAbstractButton>(panel, row);
    ASSERT_NE(command, nullptr) << row;
    command->click();
  }
  // Compares the order as well as the calls. The settings row opens the window with the id
  // "setup".
  EXPECT_EQ(calls, (std::vector<std::string>{"install", "remove display", "open pair", "open setup",
                                             "quit"}));
}

// startModel works here too, because the refresh calls back even when the daemon answers 503.
TEST_F(MenuPanelTest, WithTheServerDownItOffersARestartAndNoWayToPair) {
  setStatus("", /*up=*/false);
  services->screen = false;
  services->disk = false;
  auto model = startModel();
  MenuPanel panel(*model, actions);
  testing::paintWhite(panel);
  EXPECT_EQ(find<QLabel>(panel, "status")->text(), "The server isn't running");
  ASSERT_NE(find(panel, "attention"), nullptr);
  ASSERT_NE(button(panel, "Restart"), nullptr);
  ASSERT_NE(find<QPushButton>(panel, "pairButton"), nullptr);
  EXPECT_FALSE(find<QPushButton>(panel, "pairButton")->isEnabled());
  EXPECT_EQ(find<QAbstractButton>(panel, "Pair iPhone or iPad…"), nullptr);
  updateWaiting = "1.5";
  settle(panel);
  testing::saveScreenshot(panel, "menu-panel-server-down");

  // Drops what was recorded while the model started, so that the comparison below sees only the
  // click's own calls.
  services->calls.clear();
  // No device has a shell, so the missing disk access adds no row, and this button belongs to
  // Screen Recording.
  button(panel, "Allow…")->click();
  EXPECT_EQ(services->calls,
            (std::vector<std::string>{"request screen recording",
                                      "open x-apple.systempreferences:com.apple.preference."
                                      "security?Privacy_ScreenCapture"}));
  button(panel, "View…")->click();
  EXPECT_EQ(calls, std::vector<std::string>{"view"});
  button(panel, "Restart")->click();
  ASSERT_TRUE(testing::spinUntil([&] {
    return std::find(services->calls.begin(), services->calls.end(), "restart") !=
           services->calls.end();
  }));
}

TEST_F(MenuPanelTest, FullDiskAccessIsAskedForOnceADeviceMayBrowseFiles) {
  services->disk = false;
  setStatus(kTablet);
  auto model = startModel();
  MenuPanel panel(*model, actions);
  testing::paintWhite(panel);
  EXPECT_EQ(find(panel, "attention"), nullptr);

  // Only the daemon's reply and the model change here. The panel must pick up the phone's shell by
  // itself, without settle.
  setStatus(kPhone + "," + kTablet);
  refresh(*model);
  ASSERT_TRUE(testing::spinUntil([&] { return find(panel, "attention") != nullptr; }));
  EXPECT_EQ(panel.state().attention, std::vector<Permission>{Permission::fullDiskAccess});
  // The missing disk access fills the card but leaves the status line green, since statusOf
  // doesn't look at it.
  EXPECT_EQ(find<QLabel>(panel, "status")->text(), "Ready for your iPhone");
  // Goes straight into the devices model, past the daemon. The server still counts as running, so
  // the pair button stays enabled.
  model->devices().applyStatus(nlohmann::json::parse(R"({"devices":[]})"));
  ASSERT_TRUE(testing::spinUntil([&] { return find(panel, "noDevices") != nullptr; }));
  EXPECT_TRUE(find<QPushButton>(panel, "pairButton")->isEnabled());
  find<QPushButton>(panel, "pairButton")->click();
  EXPECT_EQ(calls, std::vector<std::string>{"open pair"});
  testing::saveScreenshot(panel, "menu-panel-no-devices");
}

// As on a computer without an X display: the user's files are readable, and screen recording and
// input can't be had. The card says why, and offers no button that would do nothing.
TEST_F(MenuPanelTest, APermissionThisComputerCantGiveOffersNoButton) {
  // With disk access missing, kPhone's shell would add a third row, one that does have a button.
  services->disk = true;
  services->screen = services->accessible = false;
  const std::string why = "There's no X display to show: DISPLAY isn't set.";
  services->unavailableReasons = {{Permission::screenRecording, why},
                                  {Permission::accessibility, why}};
  setStatus(kPhone);
  auto model = startModel();
  MenuPanel panel(*model, actions);
  testing::paintWhite(panel);
  panel.show();
  settle(panel);
  auto* card = find(panel, "attention");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(panel.state().attention,
            (std::vector<Permission>{Permission::screenRecording, Permission::accessibility}));
  EXPECT_TRUE(card->findChildren<QPushButton*>().isEmpty());
  // Each comparison adds 0 or 1, so the sum is the number of labels that show the reason: one for
  // each of the two rows.
  int reasons = 0;
  for (auto* label : card->findChildren<QLabel*>())
    reasons += label->text() == QString::fromStdString(why);
  EXPECT_EQ(reasons, 2);
  EXPECT_EQ(find<QLabel>(panel, "status")->text(), "Setup isn't finished");
  EXPECT_FALSE(testing::saveScreenshot(panel, "menu-panel-without-display").empty());
}

}  // namespace
}  // namespace tavlo
