// The menu-bar item in a real tray: an X server of the test's own with trayer as its tray.

#include "Mac/UI/MenuBar/MenuBarItem.h"

#include <unistd.h>
#include <cstdlib>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QScreen>
#include <QSystemTrayIcon>

#include "Mac/Model/AppModel.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "Mac/UI/testing/Screenshot.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/fake_app/fake_app.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;

// The fake daemon is built with this code and the client's callback returns it, so both sides hold
// the same value.
constexpr const char* kCode = "tray-test-code";

// Saves the part of the screen around `area` for people to look at.
void saveScreen(const QRect& area, const std::string& name) {
  // The picture is taken from the screen and not from a widget, since the tray around the icon
  // belongs to another process.
  QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  QPixmap shot = screen->grabWindow(0, area.x(), area.y(), area.width(), area.height());
  std::filesystem::create_directories(testing::screenshotFolder());
  EXPECT_TRUE(shot.save(
      QString::fromStdString((testing::screenshotFolder() / (name + ".png")).string()), "PNG"));
}

TEST(MenuBarItem, ShowsInTheTrayAndItsTooltipFollowsTheState) {
  testing::TempHome home;
  auto xvfb = platform::capture::testing::Xvfb::start(1280, 800);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  testing::Process tray(
      "/usr/bin/trayer",
      {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "28",
       "--SetDockType", "true", "--transparent", "false", "--tint", "0xf0f0f0", "--expand", "true"},
      {{"DISPLAY", (*xvfb)->display()}});
  // Qt on X11 with no session bus uses the tray's XEmbed protocol.
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // Qt chooses its platform plugin when the application object is made, so the environment has to
  // be set before this call.
  testing::ensureWidgetApplication();
  // The tray program starts in its own process and needs a moment to announce itself; its error
  // output explains a timeout.
  ASSERT_TRUE(testing::spinUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << tray.err();

  testing::FakeApp daemon{kCode, 0};
  daemon.route("GET", "/local/status", [](const testing::FakeRequest&) {
    testing::FakeReply reply;
    reply.body = R"({"appPid":)" + std::to_string(::getpid()) +
                 R"(,"devices":[{"id":"d1","name":"Ana's iPhone","shell":false}]})";
    return reply;
  });
  DaemonClient client{{daemon.port(), [] { return std::string(kCode); }}};
  AppModel::Options options;
  options.services = std::make_shared<testing::RecordingServices>();
  options.daemon = &client;
  // An hour between refreshes keeps a periodic one from landing in the middle of the checks.
  options.refreshInterval = 1h;
  AppModel model(options);
  MenuBarItem item(model, MenuActions{});

  // The status comes over a connection, so the model learns that the server runs only after the
  // event loop has turned.
  ASSERT_TRUE(testing::spinUntil([&] { return model.server().running(); }));
  // The icon has a usable place only once the tray has taken it in.
  ASSERT_TRUE(testing::spinUntil([&] {
    QRect at = item.icon().geometry();
    return at.isValid() && at.width() > 0;
  }));
  EXPECT_TRUE(item.icon().isVisible());
  ASSERT_TRUE(testing::spinUntil([&] { return item.icon().toolTip() == "Tavlo: idle"; }));
  EXPECT_EQ(item.imageName(), "MenuBarReady");
  QRect icon = item.icon().geometry();
  // The tray sits at the top right, so the picture covers the last 240 pixels of the 1280 wide
  // screen, from 1040 on.
  saveScreen(QRect(1280 - 240, 0, 240, 40), "menu-bar-item");

  // No waiting is needed from here: the item redraws inside the signal that setPaused sends.
  model.general().setPaused(true);
  EXPECT_EQ(item.icon().toolTip(), "Tavlo: remote access paused");
  EXPECT_EQ(item.imageName(), "MenuBarPaused");
  model.general().setPaused(false);
  EXPECT_EQ(item.icon().toolTip(), "Tavlo: idle");

  // A click opens the panel under the item.
  item.togglePanel();
  ASSERT_TRUE(testing::spinUntil([&] { return item.panel().isVisible(); }));
  // QRect::right() is the last column inside the rectangle, so 1279 is the edge of a 1280 wide
  // screen.
  EXPECT_LE(item.panel().geometry().right(), 1279);
  // The panel opens at the icon's bottom edge, with one pixel allowed for rounding.
  EXPECT_GE(item.panel().geometry().top(), icon.bottom() - 1);
  // Lets the panel paint itself before the screen is copied.
  QCoreApplication::processEvents();
  saveScreen(QRect(1280 - 400, 0, 400, item.panel().geometry().bottom() + 10),
             "menu-bar-item-panel");
  // The same call closes an open panel, and hiding takes effect at once.
  item.togglePanel();
  EXPECT_FALSE(item.panel().isVisible());
}

}  // namespace
}  // namespace tavlo
