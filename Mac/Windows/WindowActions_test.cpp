// Window actions against a real X server with openbox: two RandR monitors, a panel across the top
// that the window manager keeps windows off, and windows of test_window that close, ask or stay.

#include "Mac/Windows/WindowActions.h"

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/Apps/testing/AppsTesting.h"
#include "platform/defaults/defaults.h"
#include "platform/windows/testing/test_desktop.h"
#include "platform/windows/windows.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {

// gtest finds PrintTo by argument-dependent lookup, so it must stay outside the unnamed namespace;
// without it, a failed comparison would not show the rectangle in this form.
void PrintTo(const Rect& rect, std::ostream* out) {
  *out << "(" << rect.x << ", " << rect.y << ", " << rect.width << ", " << rect.height << ")";
}

namespace {

using nlohmann::json;
using platform::windows::Desktop;
using platform::windows::testing::TestDesktop;

struct TileCase {
  const char* layout;
  double margin;
  Rect expected;
};

class Tiling : public ::testing::TestWithParam<TileCase> {};

// A display whose usable part is (0, 25, 1440, 875), and a 1000 x 1000 window.
TEST_P(Tiling, PlacesEachLayoutInTheUsableArea) {
  // With margin 8, the left tile is (1440 - 3 * 8) / 2 = 708 wide, because the gap counts at both
  // edges and between the halves. The right tile therefore starts at 8 + 708 + 8 = 724.
  auto tile = WindowActions::tiled(GetParam().layout, Rect{0, 25, 1440, 875},
                                   Rect{50, 60, 1000, 1000}, GetParam().margin);
  ASSERT_TRUE(tile);
  EXPECT_EQ(*tile, GetParam().expected) << GetParam().layout;
}

// The window's own size matters only to "center": 1000 wide fits and starts at (1440 - 1000) / 2 =
// 220, while 1000 high is cut to the 859 rows between the margins. "top" spans 33 to 458.5 and
// becomes 33 to 459; "bottom" spans 466.5 to 892 and starts at 466.
INSTANTIATE_TEST_SUITE_P(
    All, Tiling,
    ::testing::Values(
        TileCase{"fill", 8, {8, 33, 1424, 859}}, TileCase{"left", 8, {8, 33, 708, 859}},
        TileCase{"right", 8, {724, 33, 708, 859}},
        // Half the height is 425.5: the edges are rounded outwards.
        TileCase{"top", 8, {8, 33, 1424, 426}}, TileCase{"bottom", 8, {8, 466, 1424, 426}},
        TileCase{"topLeft", 8, {8, 33, 708, 426}}, TileCase{"topRight", 8, {724, 33, 708, 426}},
        TileCase{"bottomLeft", 8, {8, 466, 708, 426}},
        TileCase{"bottomRight", 8, {724, 466, 708, 426}},
        TileCase{"center", 8, {220, 33, 1000, 859}}, TileCase{"left", 0, {0, 25, 720, 875}},
        TileCase{"right", 0, {720, 25, 720, 875}}, TileCase{"fill", 0, {0, 25, 1440, 875}}),
    [](const auto& info) {
      // gtest needs unique test names, and "left", "right" and "fill" occur with both margins, so
      // the suffix tells them apart.
      return std::string(info.param.layout) + (info.param.margin > 0 ? "WithMargins" : "");
    });

TEST(TilingRules, AnUnknownLayoutGivesNothingAndOddHalvesOverlapByOne) {
  // Layout names are case-sensitive.
  EXPECT_FALSE(WindowActions::tiled("Left", Rect{0, 0, 100, 100}, Rect{}, 0));
  EXPECT_FALSE(WindowActions::tiled("", Rect{0, 0, 100, 100}, Rect{}, 0));
  // Half of 1441 is 720.5: the left tile's end goes up to 721 and the right tile's start down to
  // 720.
  auto left = WindowActions::tiled("left", Rect{0, 0, 1441, 900}, Rect{}, 0);
  auto right = WindowActions::tiled("right", Rect{0, 0, 1441, 900}, Rect{}, 0);
  EXPECT_EQ(left->maxX(), 721);
  EXPECT_EQ(right->minX(), 720);
  // Edges are rounded, not sizes: 0.5 to 10.5 becomes 0 to 11, and 1.25 to 11.25 becomes 1 to 12,
  // so both sides grow to 11.
  EXPECT_EQ(WindowActions::integral(Rect{0.5, 1.25, 10, 10}), (Rect{0, 1, 11, 11}));
}

// Each test gets a desktop of its own. Requests go straight to WindowActions, and their effect is
// read back through Desktop, with polling where the window manager needs time to apply it.
class WindowActionsX11 : public ::testing::Test {
 protected:
  // Left is the primary display with the panel's 25 rows above its usable part.
  static constexpr Rect kLeft{0, 0, 1440, 900};
  // Narrower but taller than the left display, so a window can fit here and still be too tall for
  // the other one.
  static constexpr Rect kRight{1440, 0, 1280, 1024};

  void SetUp() override {
    auto desktop =
        TestDesktop::start({{"Left", kLeft, true}, {"Right", kRight, false}}, 25, home_.path());
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::move(desktop.value());
    // The wait outlives a test, so it is set before each one; otherwise the zero wait that one
    // test sets would carry over to the next.
    WindowActions::setCloseWait(std::chrono::milliseconds(600));
  }

  // Calls the handler in-process. A wrong status is recorded without stopping the test, and the
  // body is returned for the caller to compare; a body that isn't JSON makes the parse throw.
  static json post(const json& body, int expectedStatus = 200) {
    auto reply = WindowActions::action(testing::postRequest("/api/windows/action", body.dump()));
    EXPECT_EQ(reply.status, expectedStatus) << body.dump() << " " << reply.body;
    return json::parse(reply.body);
  }
  static std::optional<Rect> frameOf(uint32_t window) { return Desktop::open()->frame(window); }
  // Waits until the window's frame is `expected`; the frame it has at the end.
  static std::optional<Rect> frameBecomes(uint32_t window, const Rect& expected) {
    // Declared outside the polling lambda so that the last frame read survives a timeout. The
    // caller's comparison then fails showing where the window really is.
    std::optional<Rect> frame;
    testing::eventually([&] {
      frame = frameOf(window);
      return frame == expected;
    });
    return frame;
  }
  // Gives 0 if no display has that name.
  static uint32_t displayNamed(const std::string& name) {
    for (const auto& screen : Desktop::open()->screens()) {
      if (screen.name == name) return screen.id;
    }
    return 0;
  }
  // A failed assertion here leaves this helper but not the calling test, which goes on with the
  // old setting.
  void margins(bool on) {
    ASSERT_TRUE(
        platform::Defaults("com.apple.WindowManager").setBool("EnableTiledWindowMargins", on));
  }

  // Declared before desktop_, so it is destroyed after it: the desktop is started with this
  // folder's path.
  testing::TempHome home_;
  std::unique_ptr<TestDesktop> desktop_;
};

TEST_F(WindowActionsX11, ScreensAreTheMonitorsWithinTheWorkArea) {
  auto screens = Desktop::open()->screens();
  ASSERT_EQ(screens.size(), 2u);
  EXPECT_EQ(screens[0].name, "Left");
  EXPECT_EQ(screens[0].visible, (Rect{0, 25, 1440, 875}));
  EXPECT_TRUE(screens[0].primary);
  EXPECT_EQ(screens[1].name, "Right");
  // The panel spans both displays, so the right one loses 25 rows as well: 1024 - 25 = 999.
  EXPECT_EQ(screens[1].visible, (Rect{1440, 25, 1280, 999}));
}

TEST_F(WindowActionsX11, TileLeftRightThenRestoreAsTheDesktopSetsMargins) {
  uint32_t window = desktop_->openWindow("Editor", Rect{100, 100, 600, 400});
  ASSERT_NE(window, 0u);
  // Later checks compare with the frame read here, not the requested rectangle, since the window
  // manager may place or size it differently.
  auto before = frameOf(window);
  ASSERT_TRUE(before);

  margins(true);
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "left"}}), json({{"ok", true}}));
  EXPECT_EQ(frameBecomes(window, {8, 33, 708, 859}), (Rect{8, 33, 708, 859}));
  post({{"id", window}, {"action", "tile"}, {"layout", "right"}});
  EXPECT_EQ(frameBecomes(window, {724, 33, 708, 859}), (Rect{724, 33, 708, 859}));
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "restore"}}),
            json({{"ok", true}}));
  // Two tiles came before this restore, and it returns to the frame from before the first: a
  // second tile must not overwrite the remembered one.
  EXPECT_EQ(frameBecomes(window, *before), before);
  // A restore uses up the remembered frame, so a second one has nothing to go back to. The next
  // tile remembers afresh, as the end of this test shows.
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "restore"}}, 400)["error"],
            "This window hasn't been arranged from the iPhone.");

  margins(false);
  post({{"id", window}, {"action", "tile"}, {"layout", "left"}});
  EXPECT_EQ(frameBecomes(window, {0, 25, 720, 875}), (Rect{0, 25, 720, 875}));
  post({{"id", window}, {"action", "tile"}});  // "fill" by default
  EXPECT_EQ(frameBecomes(window, {0, 25, 1440, 875}), (Rect{0, 25, 1440, 875}));
  post({{"id", window}, {"action", "tile"}, {"layout", "restore"}});
  EXPECT_EQ(frameBecomes(window, *before), before);
}

TEST_F(WindowActionsX11, AnUnknownLayoutStillRemembersTheFrame) {
  uint32_t window = desktop_->openWindow("Notes", Rect{200, 300, 500, 300});
  auto before = frameOf(window);
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "diagonal"}}, 400)["error"],
            "The Mac doesn't know that arrangement.");
  // A window with no remembered frame would get a 400 here, so success proves the frame was saved
  // before the layout name was rejected.
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "restore"}}),
            json({{"ok", true}}));
  // Read without polling, as the window should not have moved at all.
  EXPECT_EQ(frameOf(window), before);
}

TEST_F(WindowActionsX11, FullScreenTogglesAndBlocksMovesAndTiles) {
  uint32_t window = desktop_->openWindow("Player", Rect{100, 100, 400, 300});
  auto fullScreen = [&] { return Desktop::open()->info(window)->fullScreen; };
  EXPECT_EQ(post({{"id", window}, {"action", "fullscreen"}}),
            json({{"ok", true}, {"fullScreen", true}}));
  // Must hold before going on, because the refusals below depend on the window manager having
  // applied full screen.
  ASSERT_TRUE(testing::eventually(fullScreen));
  EXPECT_EQ(post({{"id", window}, {"action", "move"}, {"display", displayNamed("Right")}}, 400),
            json({{"error", "Leave full screen first."}}));
  // This window was never tiled, yet the answer is about full screen: that check comes before the
  // search for a remembered frame.
  EXPECT_EQ(post({{"id", window}, {"action", "tile"}, {"layout", "restore"}}, 400),
            json({{"error", "Leave full screen first."}}));
  EXPECT_EQ(post({{"id", window}, {"action", "fullscreen"}}),
            json({{"ok", true}, {"fullScreen", false}}));
  EXPECT_TRUE(testing::eventually([&] { return !fullScreen(); }));
}

TEST_F(WindowActionsX11, MoveCentresOnTheOtherDisplayAndShrinksToFit) {
  uint32_t window = desktop_->openWindow("Viewer", Rect{100, 100, 600, 400});
  Rect size = *frameOf(window);
  EXPECT_EQ(post({{"id", window}, {"action", "move"}, {"display", displayNamed("Right")}}),
            json({{"ok", true}}));
  // The right display's usable part is (1440, 25, 1280, 999).
  Rect centred{1440 + 640 - size.width / 2, 25 + 499.5 - size.height / 2, size.width, size.height};
  // The centre is (2080, 524.5). A 600 x 400 frame would start at (1780, 324.5), and rounding its
  // edges outwards gives rows 324 to 725, one more than before.
  auto moved = frameBecomes(window, WindowActions::integral(centred));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->width, size.width);
  EXPECT_NEAR(moved->x + moved->width / 2, 1440 + 640, 1);

  // A window taller than the left display's usable part is shrunk to it, and centred there.
  uint32_t tall = desktop_->openWindow("Poster", Rect{1460, 30, 1000, 950});
  Rect tallFrame = *frameOf(tall);
  // Guards the premise: a frame of 875 rows or fewer would need no shrinking.
  ASSERT_GT(tallFrame.height, 875);
  post({{"id", tall}, {"action", "move"}, {"display", displayNamed("Left")}});
  std::optional<Rect> shrunk;
  EXPECT_TRUE(testing::eventually([&] {
    shrunk = frameOf(tall);
    return shrunk && shrunk->height == 875;
  }));
  EXPECT_EQ(shrunk->y, 25);
  // Only the height is cut; the width already fits in 1440 and must be kept.
  EXPECT_EQ(shrunk->width, tallFrame.width);
  EXPECT_NEAR(shrunk->x + shrunk->width / 2, 720, 1);

  EXPECT_EQ(post({{"id", window}, {"action", "move"}, {"display", 4242}}, 400)["error"],
            "That display isn't connected any more.");
  // A missing display gets the same answer as an unknown one.
  EXPECT_EQ(post({{"id", window}, {"action", "move"}}, 400)["error"],
            "That display isn't connected any more.");
}

TEST_F(WindowActionsX11, MinimizeThenRaiseBringsTheWindowBack) {
  uint32_t window = desktop_->openWindow("Mail", Rect{100, 100, 300, 200});
  uint32_t other = desktop_->openWindow("Calendar", Rect{150, 150, 300, 200});
  auto info = [](uint32_t id) { return Desktop::open()->info(id); };
  EXPECT_EQ(post({{"id", window}, {"action", "minimize"}}), json({{"ok", true}}));
  ASSERT_TRUE(testing::eventually([&] { return info(window)->minimized; }));

  auto listed = WindowActions::minimized();
  // The second window is open but not minimized, so it must not be listed.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], window);
  EXPECT_EQ(listed[0]["title"], "Mail");
  // For this window the app name falls back to "?" and the appPath key is left out rather than
  // sent empty.
  EXPECT_EQ(listed[0]["app"], "?");
  EXPECT_EQ(listed[0]["minimized"], true);
  EXPECT_FALSE(listed[0].contains("appPath"));

  EXPECT_EQ(post({{"id", window}, {"action", "raise"}}), json({{"ok", true}}));
  EXPECT_TRUE(testing::eventually([&] {
    auto active = Desktop::open()->activeWindow();
    // Both conditions matter: the window must be shown again and also take the focus, although the
    // other window was opened after it.
    return !info(window)->minimized && active == window;
  }));
  EXPECT_TRUE(WindowActions::minimized().empty());
  (void)other;
}

TEST_F(WindowActionsX11, CloseReportsWhetherTheWindowWentOrAsks) {
  struct Case {
    const char* mode;
    json reply;
    int status;
  };
  // A window that asks or stays open is not an error: the reply is 200, and its flags tell the
  // cases apart. Only a window without a close button is refused.
  for (const auto& c : {
           Case{"close", {{"ok", true}, {"asking", false}, {"closed", true}}, 200},
           Case{"ask", {{"ok", true}, {"asking", true}, {"closed", false}}, 200},
           Case{"stay", {{"ok", true}, {"asking", false}, {"closed", false}}, 200},
           Case{"no-close", {{"error", "This window has no close button."}}, 400},
       }) {
    uint32_t window =
        desktop_->openWindow(std::string("Document ") + c.mode, Rect{100, 100, 300, 200}, c.mode);
    ASSERT_NE(window, 0u) << c.mode;
    EXPECT_EQ(post({{"id", window}, {"action", "close"}}, c.status), c.reply) << c.mode;
  }
}

TEST_F(WindowActionsX11, AnswersMissingWindowsAndActions) {
  uint32_t window = desktop_->openWindow("Short-lived", Rect{100, 100, 300, 200});
  struct Case {
    json body;
    int status;
    const char* error;
  };
  // A missing id, an id that is a string and a number that matches no window all give the same
  // 404. Action names, like layouts, are case-sensitive.
  for (const auto& c : {
           Case{{{"action", "raise"}}, 404, "This window isn't open on the Mac any more."},
           Case{{{"id", "1"}, {"action", "raise"}},
                404,
                "This window isn't open on the Mac any more."},
           Case{{{"id", 1}, {"action", "raise"}},
                404,
                "This window isn't open on the Mac any more."},
           Case{{{"id", window}}, 400, "The Mac doesn't know that window action."},
           Case{{{"id", window}, {"action", "Raise"}},
                400,
                "The Mac doesn't know that window action."},
       }) {
    EXPECT_EQ(post(c.body, c.status)["error"], c.error) << c.body.dump();
  }
  // With no wait the reply may come before the window has gone, so its flags aren't checked and
  // the test polls for the window's end instead.
  WindowActions::setCloseWait(std::chrono::milliseconds(0));
  post({{"id", window}, {"action", "close"}});
  ASSERT_TRUE(testing::eventually([&] { return !Desktop::open()->info(window); }));
  // The body has no action either, yet the answer is 404: the window is looked up before the
  // action is examined.
  EXPECT_EQ(post({{"id", window}}, 404)["error"], "This window isn't open on the Mac any more.");
}

TEST_F(WindowActionsX11, PutBackMovesTheWindowsThatAreStillOpen) {
  uint32_t window = desktop_->openWindow("Sketch", Rect{100, 100, 300, 200});
  WindowActions::putBack({});
  // An id that matches no window must not keep the open one from being moved.
  WindowActions::putBack({{window, Rect{1500, 100, 400, 300}}, {12345, Rect{0, 0, 10, 10}}});
  EXPECT_EQ(frameBecomes(window, {1500, 100, 400, 300}), (Rect{1500, 100, 400, 300}));
}

}  // namespace
}  // namespace tavlo
