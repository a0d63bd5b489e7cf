/*
 * Checks the last-seen wording and drives real device rows against a fake daemon that records the
 * requests it gets. A row's question is a modal alert that blocks the click that raised it, so an
 * AlertAnswer must be waiting before each such click and answers from inside the alert's event
 * loop. The tests then look at three places: the widgets, the model's busy state and list, and the
 * requests that reached the daemon. The clock is fixed, so the last-seen texts do not depend on
 * when the tests run.
 */
#include "Mac/UI/Settings/DeviceRow.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <nlohmann/json.hpp>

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
using json = nlohmann::json;
using Date = DevicesModel::Date;

// Ages in the cases below and the lastSeen numbers in the JSON are both relative to this:
// 1799999950 is 50 seconds earlier and so counts as active.
const Date kNow{std::chrono::seconds(1'800'000'000)};

TEST(DeviceRowTexts, LastSeen) {
  struct Case {
    Date seen;
    const char* text;
  };
  for (auto [seen, text] : {
           // The cases sit on both sides of the limits. A zero or negative time means never
           // connected, and 89 and 91 seconds straddle the 90-second limit for active. Larger ages
           // are rounded down: 8 days are 1.14 weeks, "last week"; 95 days are 3.17 months of 30
           // days; 800 days are 2.19 years of 365.
           Case{Date{}, "Not connected yet"},
           Case{Date{std::chrono::seconds(-5)}, "Not connected yet"},
           Case{kNow, "Active now"},
           Case{kNow - 89s, "Active now"},
           Case{kNow + 3600s, "Active now"},
           Case{kNow - 91s, "Last seen 1 minute ago"},
           Case{kNow - 5min, "Last seen 5 minutes ago"},
           Case{kNow - 1h, "Last seen 1 hour ago"},
           Case{kNow - 30h, "Last seen yesterday"},
           Case{kNow - 72h, "Last seen 3 days ago"},
           Case{kNow - 8 * 24h, "Last seen last week"},
           Case{kNow - 15 * 24h, "Last seen 2 weeks ago"},
           Case{kNow - 95 * 24h, "Last seen 3 months ago"},
           Case{kNow - 800 * 24h, "Last seen 2 years ago"},
       }) {
    EXPECT_EQ(DeviceRowTexts::lastSeen(seen, kNow), text);
  }
}

// Answers the next alert the row shows, once it is up: with a button by its title, or with the
// Escape key when `button` is empty. Saves a screenshot of it when given a name.
class AlertAnswer {
 public:
  explicit AlertAnswer(QString button, std::string screenshot = "")
      : button_(std::move(button)), screenshot_(std::move(screenshot)) {
    // Polling is what lets the answer run at all: the test's own code is stuck in the click until
    // the alert closes, but timers still fire in the alert's event loop.
    QObject::connect(&timer_, &QTimer::timeout, [this] { answer(); });
    timer_.start(5);
  }
  bool shown() const { return shown_; }
  const QString& message() const { return message_; }

 private:
  void answer() {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    // No alert is up yet, so the timer keeps running and looks again 5 ms later.
    if (!box) return;
    // Stopped before anything else, so one object answers one alert and cannot fire again while
    // the screenshot or the click is being handled.
    timer_.stop();
    shown_ = true;
    // Read now, because the test looks at the text after the alert has closed.
    message_ = box->text();
    if (!screenshot_.empty()) testing::saveScreenshot(*box, screenshot_);
    if (button_.isEmpty()) {
      QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(box, &escape);
      return;
    }
    // When no button has this title nothing is clicked and the alert stays open, so a title must
    // match the button's text exactly.
    for (auto* candidate : box->buttons()) {
      if (candidate->text() == button_) candidate->click();
    }
  }

  QString button_;
  std::string screenshot_;
  QTimer timer_;
  bool shown_ = false;
  QString message_;
};

constexpr const char* kCode = "row-test-code";

class DeviceRowTest : public ::testing::Test {
 protected:
  DeviceRowTest() {
    testing::ensureWidgetApplication();
    // Both actions get a default reply, so a test that does not set its own route still sees its
    // action finish.
    for (const char* action : {"/local/device-shell", "/local/device-revoke"}) {
      daemon.route("POST", action, testing::FakeReply{});
    }
    // The markup in the name is deliberate: the tests compare whole strings, so a name that was
    // stripped or escaped on its way into a question, tooltip or accessible name would fail them.
    model.applyStatus(json::parse(
        R"({"devices":[{"id":"d1","name":"<b>Kitchen</b> iPad","kind":"ipad","shell":false,
            "lastSeen":1799999950}]})"));
  }

  DeviceRow::Options options(bool compact) {
    DeviceRow::Options out;
    out.compact = compact;
    out.now = [] { return kNow; };
    return out;
  }
  // Leaves out requests to other paths, so the tests can count actions exactly.
  std::vector<testing::FakeRequest> actions() const {
    std::vector<testing::FakeRequest> out;
    for (auto& request : daemon.requests()) {
      if (request.path.starts_with("/local/device-")) out.push_back(request);
    }
    return out;
  }

  testing::TempHome home;
  // The order of these members matters: the client takes its port from the daemon, and the model
  // holds on to the client and counts in `refreshes`, so each is built after what it uses and
  // destroyed before it.
  testing::FakeApp daemon{kCode, 0};
  DaemonClient client{{daemon.port(), [] { return std::string(kCode); }}};
  int refreshes = 0;
  // Reports a refresh as done at once without fetching anything, so a change in the model's list
  // during a test comes from the model itself or from applyStatus.
  DevicesModel model{client, [this](std::function<void()> done) {
                       ++refreshes;
                       done();
                     }};
};

TEST_F(DeviceRowTest, TurningTerminalAndFilesOnAsksFirstAndCancellingDoesNothing) {
  DeviceRow row(model, model.list().at(0), options(true));
  testing::paintWhite(row);
  row.show();
  EXPECT_EQ(row.lastSeenLabel()->text(), "Active now");
  ASSERT_FALSE(row.shellSwitch()->isChecked());

  for (QString answer : {QString("Cancel"), QString()}) {  // the button, then Escape
    AlertAnswer alert(answer, answer.isEmpty() ? "device-row-allow-alert" : "");
    // Returns only after the alert has been answered, which is why its result can be checked on
    // the next line without waiting.
    row.shellSwitch()->click();
    EXPECT_TRUE(alert.shown());
    EXPECT_EQ(
        alert.message(),
        "Allow \u201c<b>Kitchen</b> iPad\u201d to open a shell and browse files on this Mac?");
    // A click flips a checkable button before its handler runs, so the row has to set the switch
    // back after a refusal.
    EXPECT_FALSE(row.shellSwitch()->isChecked());
  }
  // One refusal by the button and one by Escape; both count alike.
  EXPECT_EQ(row.declined(), 2);
  EXPECT_TRUE(actions().empty());

  AlertAnswer allow("Allow");
  row.shellSwitch()->click();
  EXPECT_TRUE(allow.shown());
  // The switch shows the new value at once, and the row waits for the daemon.
  EXPECT_TRUE(row.shellSwitch()->isChecked());
  // Both conditions are needed: the daemon records the request before its reply has come back, and
  // the model stays busy until then.
  ASSERT_TRUE(testing::spinUntil([&] { return actions().size() == 1 && model.busy().empty(); }));
  EXPECT_EQ(actions()[0].path, "/local/device-shell");
  EXPECT_EQ(json::parse(actions()[0].body), json({{"id", "d1"}, {"on", true}}));
  EXPECT_TRUE(row.shellSwitch()->isChecked());
  testing::saveScreenshot(row, "device-row-compact");

  // Turning it off never asks.
  AlertAnswer none("Cancel");
  row.shellSwitch()->click();
  EXPECT_FALSE(none.shown());
  // The earlier request is still in the record, so the second action is the one at index 1.
  ASSERT_TRUE(testing::spinUntil([&] { return actions().size() == 2 && model.busy().empty(); }));
  EXPECT_EQ(json::parse(actions()[1].body), json({{"id", "d1"}, {"on", false}}));
}

TEST_F(DeviceRowTest, RevokingAsksAndCancellingCallsNothing) {
  DeviceRow row(model, model.list().at(0), options(false));
  EXPECT_EQ(row.actionsButton()->toolTip(), "More for <b>Kitchen</b> iPad");
  EXPECT_EQ(row.actionsButton()->accessibleName(), "Actions for <b>Kitchen</b> iPad");
  EXPECT_EQ(row.shellSwitch()->accessibleName(), "Terminal & Files for <b>Kitchen</b> iPad");
  auto* revoke = row.actionsMenu()->actions().at(0);
  EXPECT_EQ(revoke->text(), "Revoke…");

  {
    // The block ends this helper's life, and its timer with it, before the next one starts looking
    // for an alert.
    AlertAnswer cancel("Cancel", "device-row-revoke-alert");
    revoke->trigger();
    EXPECT_TRUE(cancel.shown());
    EXPECT_EQ(cancel.message(), "Revoke \u201c<b>Kitchen</b> iPad\u201d?");
  }
  EXPECT_TRUE(actions().empty());

  AlertAnswer confirm("Revoke");
  revoke->trigger();
  ASSERT_TRUE(testing::spinUntil([&] { return actions().size() == 1 && model.busy().empty(); }));
  EXPECT_EQ(actions()[0].path, "/local/device-revoke");
  // The fixture's refresh brings no new status, so the device left the list because the model
  // dropped it after the revoke succeeded.
  EXPECT_TRUE(model.list().empty());
}

TEST_F(DeviceRowTest, ABusyRowIsDisabledAndShowsProgress) {
  // The daemon answers only after a while, so the action stays under way.
  daemon.route("POST", "/local/device-shell", [](const testing::FakeRequest&) {
    testing::FakeReply reply;
    // Long enough for the checks and the screenshot below to run while the action is still under
    // way.
    reply.delay = 300ms;
    return reply;
  });
  DeviceRow row(model, model.list().at(0), options(true));
  testing::paintWhite(row);
  // Needed for the progress checks: isVisible() is false for any child of a window that is not
  // shown, whatever the row has set.
  row.show();
  EXPECT_TRUE(row.isEnabled());
  EXPECT_FALSE(row.progress()->isVisible());

  // Goes to the model directly, so no question is asked and the row can learn of the action only
  // from the model.
  model.setShell(model.list().at(0), false);
  ASSERT_FALSE(model.busy().empty());
  EXPECT_FALSE(row.isEnabled());
  // Qt reports a child as disabled when its parent is, so disabling the row is enough to block
  // both controls.
  EXPECT_FALSE(row.shellSwitch()->isEnabled());
  EXPECT_FALSE(row.actionsButton()->isEnabled());
  EXPECT_TRUE(row.progress()->isVisible());
  testing::saveScreenshot(row, "device-row-busy");

  ASSERT_TRUE(testing::spinUntil([&] { return model.busy().empty(); }));
  EXPECT_TRUE(row.isEnabled());
  EXPECT_FALSE(row.progress()->isVisible());
}

TEST_F(DeviceRowTest, ScreenshotsOfBothLayouts) {
  // Replaces the fixture's single device. The second one was seen 10,000 seconds before the fixed
  // time, which rounds down to 2 hours; the third has no lastSeen at all.
  model.applyStatus(json::parse(
      R"({"devices":[{"id":"d1","name":"Kitchen iPad","kind":"ipad","shell":true,
            "lastSeen":1799999950},
          {"id":"d2","name":"Ana's iPhone","shell":false,"lastSeen":1799990000},
          {"id":"d3","name":"New iPhone","shell":false}]})"));
  for (bool compact : {true, false}) {
    QWidget list;
    testing::paintWhite(list);
    auto* column = new QVBoxLayout(&list);
    column->setContentsMargins(12, 12, 12, 12);
    column->setSpacing(compact ? 8 : 16);
    for (const auto& device : model.list()) {
      // The list owns the rows, so they go with it at the end of each round, before the model
      // does.
      column->addWidget(new DeviceRow(model, device, options(compact), &list));
    }
    // The height is taken after the rows were added, so that it has room for all three.
    list.resize(compact ? 340 : 520, list.sizeHint().height());
    list.show();
    EXPECT_FALSE(testing::saveScreenshot(list, compact ? "device-rows-compact" : "device-rows-full")
                     .empty());
  }
}

}  // namespace
}  // namespace tavlo
