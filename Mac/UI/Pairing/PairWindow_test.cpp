#include "Mac/UI/Pairing/PairWindow.h"

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>
#include <QCursor>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTextCursor>
#include <QTextEdit>
#include <QToolButton>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/Pairing/PairingModel.h"
#include "Mac/Pairing/testing/ManualSchedule.h"
#include "Mac/UI/Pairing/PairingPanel.h"
#include "Mac/UI/Pairing/QrPainting.h"
#include "Mac/UI/Pairing/testing/QrReader.h"
#include "Mac/UI/testing/Screenshot.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using Phase = PairingModel::Phase;
using testing::spinUntil;

constexpr const char* kCode = "access-code-for-the-window-tests";
// As long as a real invite link, with its Tailscale and local-network addresses.
constexpr const char* kLink =
    "tavlo://pair?v=1&id=5F0C6A3E-2B7D-4C1A-9E8F-0A1B2C3D4E5F&name=Studio&pin="
    "mYq3bX9vQ0k2Rz7TtN4pL8eW1sD6fG5hJ0aB3cV7xY2%3D&s=Qm9vZk1hY2hpbmVTZWNyZXQ&lan=192.168.1.20,"
    "studio.local&ts=studio.tail1234.ts.net,100.101.102.103";

// The 300 seconds are what the countdown starts from, 5:00. With another status the body stays the
// same, so a failure comes from the status alone.
testing::FakeReply invite(bool tailscale, int status = 200) {
  testing::FakeReply reply;
  reply.status = status;
  reply.body = json{{"url", kLink},
                    {"expiresIn", 300},
                    {"name", "Studio"},
                    {"tailscale", tailscale},
                    {"endpoints", json::array()}}
                   .dump();
  return reply;
}

// The pair window over an invite model fed by a stand-in for the daemon.
class PairWindowTest : public ::testing::Test {
 protected:
  PairWindowTest() {
    testing::ensureWidgetApplication();
    // The handler reads reply_ at each request, so a reply changed later applies to the next
    // fetch.
    daemon_.route("POST", "/local/pair/invite",
                  [this](const testing::FakeRequest&) { return reply_; });
    PairingModel::Options options;
    options.daemon = &client_;
    // The model's delayed work goes to timers_ instead of real timers.
    options.schedule = timers_.schedule();
    model_ = std::make_unique<PairingModel>(options);
    // The window is made but not shown, and no invite is requested until it is.
    window_ = PairWindow::create(*model_);
  }

  template <class Widget>
  Widget* child(const char* name) {
    auto* found = window_->findChild<Widget*>(name);
    EXPECT_TRUE(found) << name;
    return found;
  }
  ::testing::AssertionResult settles(Phase::Kind kind) {
    // A failure names the phase the model was stuck in.
    if (spinUntil([&] { return model_->phase().kind == kind; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "phase stayed " << model_->phase().kind;
  }

  // Declared before the stand-in daemon, whose thread reads it until the daemon is gone.
  testing::FakeReply reply_ = invite(false);
  // Port 0 lets the system pick a free port. The client asks for that port when it is built, so
  // the daemon must be declared before it.
  testing::FakeApp daemon_{kCode, 0};
  DaemonClient client_{{daemon_.port(), [] { return kCode; }}};
  testing::ManualSchedule timers_;
  std::unique_ptr<PairingModel> model_;
  // Declared after the model, so it is destroyed first: the window refers to the model.
  std::unique_ptr<QWidget> window_;
};

// Whether `window`'s frame is in the middle of `screen`, title bar and all.
::testing::AssertionResult centredOn(const QWidget& window, const QRect& screen) {
  QRect frame = window.frameGeometry();
  QPoint off = frame.center() - screen.center();
  // One pixel of tolerance covers the rounding when an odd difference is halved. The top left
  // corner must be on the screen as well, or the title bar could be cut off.
  if (std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1 && screen.contains(frame.topLeft()))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "frame at " << frame.x() << "," << frame.y() << " size " << frame.width() << "x"
         << frame.height() << " on a screen at " << screen.x() << "," << screen.y() << " size "
         << screen.width() << "x" << screen.height();
}

TEST_F(PairWindowTest, OpensCentredOnTheScreen) {
  window_->show();
  // Compared with the screen the window is on, so the test holds on a machine with several
  // screens.
  EXPECT_TRUE(centredOn(*window_, window_->screen()->availableGeometry()));
}

// Two screens side by side, the second taller, and the pointer below the first, where no screen
// is: the window still opens in the middle of the main screen, not at (0, 0).
TEST(PairWindowPlacement, OpensCentredWhenThePointerIsOnNoScreen) {
  // Qt reads the platform and its screens when the application is created, so an application made
  // by an earlier test would ignore the file written below.
  if (QCoreApplication::instance()) GTEST_SKIP() << "needs an application of its own";
  testing::TempDir folder;
  std::string config = folder.path() + "/screens.json";
  testing::writeText(config, R"({"screens": [
      {"name": "main", "x": 0, "y": 0, "width": 800, "height": 600, "logicalDpi": 96, "dpr": 1},
      {"name": "tall", "x": 800, "y": 0, "width": 800, "height": 1200, "logicalDpi": 96,
       "dpr": 1}]})");
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config).c_str(), 1);
  testing::ensureWidgetApplication();
  ASSERT_EQ(QGuiApplication::screens().size(), 2u);
  // x = 400 is within the main screen, but y = 900 is below its 600 pixels, and the tall screen
  // starts only at x = 800.
  QCursor::setPos(400, 900);
  ASSERT_EQ(QGuiApplication::screenAt(QCursor::pos()), nullptr);

  testing::FakeApp daemon{kCode, 0};
  DaemonClient client{{daemon.port(), [] { return kCode; }}};
  PairingModel::Options options;
  options.daemon = &client;
  PairingModel model(options);
  auto window = PairWindow::create(model);
  window->show();
  EXPECT_TRUE(centredOn(*window, QGuiApplication::primaryScreen()->availableGeometry()));
}

TEST_F(PairWindowTest, ShowsTheInviteAsAQrCodeThatReadsAsItsLink) {
  window_->show();
  ASSERT_TRUE(settles(Phase::kReady));
  EXPECT_EQ(window_->windowTitle(), "Pair iPhone or iPad");
  // The panel's 376 pixels and the two side margins of 32.
  EXPECT_EQ(window_->width(), 440);

  auto shot = testing::saveScreenshot(*window_, "pair-window");
  ASSERT_FALSE(shot.empty());
  EXPECT_EQ(testing::readQrCodes(shot), std::vector<std::string>{kLink});

  auto* countdown = child<QLabel>("countdown");
  EXPECT_TRUE(countdown->isVisible());
  // The code lasts 300 seconds, so the text starts at 5:00. Accepting 4:xx too leaves a slow run
  // about a minute before the check would fail.
  EXPECT_TRUE(
      std::regex_match(countdown->text().toStdString(),
                       std::regex("This code works once \u00b7 new code in [45]:[0-5][0-9]")))
      << countdown->text().toStdString();
  EXPECT_EQ(child<QWidget>("qr")->accessibleName(), "Pairing QR code for Studio");
  EXPECT_TRUE(child<QLabel>("hint")->text().startsWith("Works on this Wi-Fi network."));
  EXPECT_FALSE(child<QTextEdit>("help")->isVisible());

  // Closing the window stops the renewal and forgets the code.
  window_->close();
  // The panel was the only one watching the invite.
  EXPECT_EQ(model_->watchers(), 0);
  EXPECT_FALSE(model_->qr());
}

TEST_F(PairWindowTest, UnfoldsTheHelpWithTheMacsNameInBoldAndNamesTailscale) {
  // Set before show(), which starts the fetch.
  reply_ = invite(true);
  window_->show();
  ASSERT_TRUE(settles(Phase::kReady));
  child<QToolButton>("cantScan")->click();
  auto* help = child<QTextEdit>("help");
  EXPECT_TRUE(help->isVisible());
  QString text = help->toPlainText();
  EXPECT_EQ(text.toStdString(),
            "In Tavlo on your iPhone or iPad, choose Studio under Macs on this network. A 6-digit "
            "code then appears on this Mac's screen for you to type in.");
  QTextCursor name(help->document());
  // A text cursor reports the format of the character before it. At the index itself that would be
  // the space in front of the name; one further it is the "S".
  name.setPosition(text.indexOf("Studio") + 1);
  EXPECT_EQ(name.charFormat().fontWeight(), QFont::Bold);
  EXPECT_EQ(child<QLabel>("hint")->text().toStdString(),
            "Tailscale is on, so your devices can reach this Mac away from home too.");
  testing::saveScreenshot(*window_, "pair-window-tailscale-help");
}

TEST_F(PairWindowTest, AFailureOffersTryAgainWhichShowsTheSpinnerFirst) {
  reply_ = invite(false, 500);
  window_->show();
  ASSERT_TRUE(settles(Phase::kFailed));
  EXPECT_EQ(child<QLabel>("failure")->text().toStdString(), PairingModel::kNotAnswering);
  EXPECT_FALSE(child<QLabel>("countdown")->isVisible());
  // The help opens without an invite too. The Mac's name is not known then, so the text says "this
  // Mac".
  child<QToolButton>("cantScan")->click();
  EXPECT_TRUE(child<QTextEdit>("help")->toPlainText().contains("choose this Mac under"));
  testing::saveScreenshot(*window_, "pair-window-failed");

  // Changed before the click, since the click starts the new request.
  reply_ = invite(false);
  child<QPushButton>("tryAgain")->click();
  // Checked with no wait in between: the phase changes within the click itself, before a reply can
  // be handled.
  EXPECT_EQ(model_->phase(), Phase::loading());
  testing::saveScreenshot(*window_, "pair-window-loading");
  ASSERT_TRUE(settles(Phase::kReady));
}

TEST_F(PairWindowTest, APairingShowsTheConfirmationAndReturnClosesTheWindow) {
  window_->show();
  ASSERT_TRUE(settles(Phase::kReady));
  // A phone's name is shown as it is, never read as markup.
  std::string name = "Anna's <b>iPhone</b> &amp;";
  // Called directly, in place of a phone that finishes pairing.
  model_->didPair(name);
  auto* title = child<QLabel>("pairedTitle");
  EXPECT_TRUE(title->isVisible());
  EXPECT_EQ(title->textFormat(), Qt::PlainText);
  EXPECT_EQ(title->text().toStdString(), "Paired with " + name);
  EXPECT_TRUE(child<QPushButton>("done")->isVisible());
  testing::saveScreenshot(*window_, "pair-window-paired");

  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
  // Sent to the window, not to the button: a QDialog passes Return on to its default button, here
  // "Done".
  QApplication::sendEvent(window_.get(), &enter);
  EXPECT_FALSE(window_->isVisible());
  // Closing drops the confirmation, so the next opening starts from loading.
  EXPECT_EQ(model_->phase(), Phase::loading());

  // Opened again, it shows a new code rather than the old confirmation.
  window_->show();
  ASSERT_TRUE(settles(Phase::kReady));
  EXPECT_FALSE(title->isVisible());
  // One request for each opening; neither the pairing nor the close asks for an invite.
  EXPECT_EQ(daemon_.requests().size(), 2u);
}

TEST_F(PairWindowTest, PairAnotherDeviceFetchesANewCode) {
  // As in the setup assistant: no "Done".
  std::unique_ptr<QWidget> panel(PairingPanel::create(*model_, {}, nullptr));
  panel->show();
  ASSERT_TRUE(settles(Phase::kReady));
  model_->didPair("Anna");
  // The panel was made with an empty close callback, and without one there is no "Done" button.
  EXPECT_FALSE(panel->findChild<QPushButton*>("done"));
  panel->findChild<QPushButton*>("pairAnother")->click();
  EXPECT_EQ(model_->phase(), Phase::loading());
  ASSERT_TRUE(settles(Phase::kReady));
  // One request from showing the panel and one from the button. The fixture's own window is never
  // shown and adds none.
  EXPECT_EQ(daemon_.requests().size(), 2u);
}

// The result is the smaller of two whole-number divisions: the side less both paddings by the
// modules, and the full side by the modules plus a quiet zone of four on each edge. For 228, 16
// and 25 these are 196 / 25 = 7 and 228 / 33 = 6, so 6.
TEST(QrPaintingTest, DrawsWholePixelsPerModuleWithinThePaddingAndTheQuietZone) {
  struct Case {
    int side;
    int padding;
    int modules;
    int pixels;
  };
  // A 0 means the code cannot be drawn: 197 modules do not fit into 196 pixels, and a side of 28
  // is one short of the 29 that 21 modules need with their quiet zone. No modules at all also
  // gives 0 rather than a division by zero.
  for (const Case& c :
       {Case{228, 16, 61, 3}, Case{228, 16, 57, 3}, Case{456, 32, 61, 6}, Case{228, 16, 25, 6},
        Case{228, 16, 21, 7}, Case{228, 16, 197, 0}, Case{29, 0, 21, 1}, Case{28, 0, 21, 0},
        Case{228, 16, 0, 0}, Case{32, 16, 21, 0}}) {
    EXPECT_EQ(qrModulePixels(c.side, c.padding, c.modules), c.pixels)
        << c.side << " " << c.padding << " " << c.modules;
  }
}

}  // namespace
}  // namespace tavlo
