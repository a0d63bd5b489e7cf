// The virtual display self-test on an X server of the test's own, its pauses skipped: the steps in
// order with every display's state, the screenshots of the test display and the report.

#include "Mac/Screen/VirtualDisplayDiagnostic.h"

#include <xcb/randr.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

#include "platform/capture/testing/xvfb.h"
#include "platform/displays/display_power.h"
#include "platform/displays/testing/real_display.h"
#include "platform/x11/x11.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::capture::testing::Painter;
using platform::capture::testing::Xvfb;

// Each test gets its own X server, with one simulated real display on the left and whatever is
// left of the server's screen as room for the test display. Pauses are counted instead of slept
// and log lines are collected, so a run of over 21 s finishes quickly and its timing can still be
// checked.
class VirtualDisplayDiagnosticX11 : public ::testing::Test {
 protected:
  // Must return void, because the ASSERT macros leave the function with a plain return. The server
  // has to be up before the real display, the painter and the power object are made, as they work
  // on it. screenWidth decides whether the test display fits: 1280 + 1920 = 3200 fits in 3300,
  // while 1280 leaves no room.
  void start(int screenWidth) {
    auto xvfb = Xvfb::start(screenWidth, 1080);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(xvfb.value());
    real_ =
        std::make_unique<platform::displays::testing::RealDisplay>("REAL", Rect{0, 0, 1280, 1080});
    auto painter = Painter::connect();
    ASSERT_TRUE(painter);
    painter_ = std::move(painter.value());
    // A white root gives the later captures a known brightness of about 1.0, so a black or missing
    // picture is told apart from a real one.
    painter_->paintRoot({1, 1, {0xffffff}});
    painter_->sync();
    power_ = platform::displays::create_x11("");
    ASSERT_TRUE(power_);
  }

  // The X server's one output and its controller; XCB_NONE for a controller when it is off.
  std::pair<uint32_t, uint32_t> output() {
    // A fresh connection is opened on each call, so the answer is the server's state at that
    // moment and works from inside a pause as well.
    int number = 0;
    auto connection = platform::x11::open_display("", &number);
    auto* c = connection.get();
    auto* screen = platform::x11::screen_at(c, number);
    platform::x11::Reply<xcb_randr_get_screen_resources_current_reply_t> resources(
        xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
    // Checked before the first output is read; a server without outputs gives {0, 0}, which the
    // caller rules out with its own assertion.
    if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) == 0)
      return {0, 0};
    uint32_t id = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
    platform::x11::Reply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
        c, xcb_randr_get_output_info(c, id, resources->config_timestamp), nullptr));
    return {id, info ? info->crtc : 0};
  }

  // `open` is left empty so that the run uses its default and talks to the test's X server.
  VirtualDisplayDiagnostic::Options options() {
    VirtualDisplayDiagnostic::Options options;
    options.wait = [this](std::chrono::milliseconds span) {
      // The span is added before the hook runs, so a hook that looks at `waited_` sees the time at
      // the end of the current pause.
      waited_ += span;
      if (onWait_) onWait_();
    };
    options.log = [this](const std::string& line) { lines_.push_back(line); };
    options.power = power_.get();
    return options;
  }
  std::string dir() const { return home_.path() + "/Library/Logs/Tavlo-vdtest"; }

  // Members are destroyed in reverse order, so the power object, the real display and the painter
  // go before the server they use, and the temporary home goes last.
  testing::TempHome home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<platform::displays::testing::RealDisplay> real_;
  std::unique_ptr<platform::displays::DisplayPower> power_;
  std::chrono::milliseconds waited_{0};
  std::function<void()> onWait_;
  std::vector<std::string> lines_;
};

TEST_F(VirtualDisplayDiagnosticX11, RunsTheFiveStepsCapturesTheTestDisplayAndWritesTheReport) {
  start(3300);
  VirtualDisplayDiagnostic test(options());
  json second;
  // Starts a second run from inside the first one's pause. `second` stays null until that call
  // returns, so the hook relies on the nested run being refused before it reaches a pause of its
  // own; otherwise it would recurse.
  onWait_ = [&] {
    if (second.is_null()) second = test.run();
  };
  json result = test.run();

  EXPECT_EQ(second, json({{"error", "already running"}}));
  EXPECT_EQ(waited_, std::chrono::milliseconds(21500));
  EXPECT_FALSE(result.contains("error")) << result.dump(2);
  EXPECT_EQ(result["virtualRemoved"], true);
  // The start time differs from run to run, so only the length of its text is compared.
  EXPECT_EQ(result["started"].get<std::string>().size(),
            std::string("2026-12-15 01:10:43 +0000").size());

  std::vector<std::string> names;
  for (const auto& step : result["steps"]) names.push_back(step["step"]);
  EXPECT_EQ(names,
            (std::vector<std::string>{"before", "virtual created", "displays asleep",
                                      "real displays disabled", "real displays re-enabled"}));
  const json& created = result["steps"][1];
  uint32_t id = created["virtual"];
  EXPECT_EQ(created["applied"], true);
  ASSERT_EQ(created["displays"].size(), 2u);
  EXPECT_EQ(created["displays"][1]["id"], id);
  // The real display covers x from 0 to 1280, so the test display's left edge is at 1280.
  EXPECT_EQ(created["displays"][1]["frame"], json({1280.0, 0.0, 1920.0, 1080.0}));
  EXPECT_EQ(created["displays"][0]["main"], true);
  // Steps 2 and 3 are the two that carry a capture; the tolerance of 0.02 allows for small losses
  // in scaling and rounding.
  for (int step : {2, 3}) {
    EXPECT_NEAR(result["steps"][step]["virtualCapture"]["brightness"].get<double>(), 1.0, 0.02);
  }
  EXPECT_EQ(result["steps"][3]["windowsOnVirtual"], 0);
  // The real displays really slept; the test display, which no monitor shows, never does.
  EXPECT_EQ(result["steps"][0]["displays"][0]["asleep"], false);
  EXPECT_EQ(result["steps"][2]["displays"][0]["asleep"], true);
  EXPECT_EQ(result["steps"][2]["displays"][1]["asleep"], false);
  // A part of the screen is no output that could be switched off: it stays on, and the step says
  // so and why.
  uint32_t real = created["displays"][0]["id"];
  const json& disabled = result["steps"][3];
  EXPECT_EQ(disabled["disabled"], json::array());
  // JSON object keys are strings, so the display's number is turned into text to look up its
  // reason.
  EXPECT_NE(disabled["notDisabled"][std::to_string(real)].get<std::string>().find("no output"),
            std::string::npos)
      << disabled.dump();
  EXPECT_EQ(result["steps"][4]["enabled"], json::array());
  EXPECT_NE(std::find(lines_.begin(), lines_.end(),
                      "vd-test: display " + std::to_string(real) + " stays on: " +
                          disabled["notDisabled"][std::to_string(real)].get<std::string>()),
            lines_.end());
  // The report's last look still sees the test display; it is gone once the run returns.
  EXPECT_EQ(result["after"].size(), 2u);
  // Looks again through a new capture connection, after the run has returned, and finds the real
  // display alone.
  auto screen = platform::capture::Screen::open();
  ASSERT_TRUE(screen);
  EXPECT_EQ((*screen)->content()->displays.size(), 1u);

  // Screenshots are half the test display's size each way: 1920 x 1080 becomes 960 x 540.
  for (const char* shot : {"2-asleep.png", "3-disabled.png"}) {
    QImage png(QString::fromStdString(dir() + "/" + shot));
    EXPECT_EQ(png.width(), 960) << shot;
    EXPECT_EQ(png.height(), 540) << shot;
  }
  std::ifstream file(dir() + "/report.json");
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, unreadable text parses to a discarded value, which fails this
  // comparison instead of throwing out of the test.
  EXPECT_EQ(json::parse(text.str(), nullptr, false), result);
  EXPECT_NE(text.str().find("\n  \"after\""), std::string::npos) << "pretty-printed, keys sorted";
}

TEST_F(VirtualDisplayDiagnosticX11, AnOutputOfItsOwnIsSwitchedOffAndOnAgain) {
  start(3300);
  // The server's real display is its output, on the left of its screen.
  auto [id, crtc] = output();
  ASSERT_NE(id, 0u);
  ASSERT_NE(crtc, 0u);
  int number = 0;
  // An atom belongs to the server, not to the connection that interned it, so the number stays
  // valid after this temporary connection closes while other clients remain.
  uint32_t name = platform::x11::intern(platform::x11::open_display("", &number).get(), "REAL");
  // The monitor is given the output's own id, which lets the run treat the real display as an
  // output it can switch, unlike in the test before.
  platform::x11::set_server_monitors_for_testing(
      std::vector<platform::x11::Monitor>{{id, name, {0, 0, 1280, 1080}, true}});
  VirtualDisplayDiagnostic test(options());
  // The pause after switching the real displays off ends 17.5 s into the run.
  uint32_t offDuringTheStep = 1;
  onWait_ = [&] {
    if (waited_ == std::chrono::milliseconds(17500)) offDuringTheStep = output().second;
  };
  json result = test.run();
  // The override lives outside the fixture, so it is cleared by hand, ahead of the checks.
  platform::x11::set_server_monitors_for_testing(std::nullopt);

  EXPECT_EQ(result["steps"][3]["disabled"], json::array({id})) << result["steps"][3].dump();
  EXPECT_FALSE(result["steps"][3].contains("notDisabled"));
  EXPECT_EQ(offDuringTheStep, 0u);
  EXPECT_EQ(result["steps"][4]["enabled"], json::array({id}));
  // The output must be back on the same controller as before the run, not merely on.
  EXPECT_EQ(output().second, crtc);
}

TEST_F(VirtualDisplayDiagnosticX11, WithoutRoomForTheTestDisplayTheReportSaysSo) {
  // The real display fills the whole 1280 pixel width, so nothing is left for a display 1920 wide.
  start(1280);
  VirtualDisplayDiagnostic test(options());
  json result = test.run();
  EXPECT_EQ(result["error"], "couldn't create the virtual display");
  ASSERT_EQ(result["steps"].size(), 1u);
  EXPECT_EQ(result["steps"][0]["step"], "before");
  EXPECT_FALSE(result.contains("virtualRemoved"));
  EXPECT_TRUE(std::filesystem::exists(dir() + "/report.json"));
  // A run after the failed one runs again.
  EXPECT_NE(test.run()["error"], "already running");
}

TEST(VirtualDisplayDiagnostic, BrightnessIsTheMeanOfEveryTwentiethPixelToTwoDecimals) {
  int samples = 0;
  auto black = VirtualDisplayDiagnostic::brightness(960, 540, [&](int, int) {
    ++samples;
    return 0u;
  });
  // 960 / 20 = 48 columns and 540 / 20 = 27 rows, 1296 samples in all.
  EXPECT_EQ(samples, 48 * 27);
  EXPECT_EQ(black, 0);
  // The callback would give white, so the 0 can only come from the picture having no samples.
  EXPECT_EQ(VirtualDisplayDiagnostic::brightness(0, 0, [](int, int) { return 0xffffffu; }), 0);
  // One sample in eight full: 0.125 is written 0.13; a red channel alone counts in full.
  EXPECT_EQ(VirtualDisplayDiagnostic::brightness(
                160, 20, [](int x, int) { return x == 0 ? 0xff0000u : 0u; }),
            0.13);
}

}  // namespace
}  // namespace tavlo
