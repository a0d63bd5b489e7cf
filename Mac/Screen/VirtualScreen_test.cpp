// The phone's display: its size, place and removal rules over a recording display server, and the
// whole of it on a real X server through the screen routes: listed, captured, windows put back,
// removed after 10 minutes without a viewer.

#include "Mac/Screen/VirtualScreen.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Screen/ScreenRoutes.h"
#include "common/loopback.h"
#include "platform/capture/testing/xvfb.h"
#include "platform/displays/testing/real_display.h"
#include "platform/x11/x11.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::capture::testing::Painter;
using platform::capture::testing::Xvfb;

// What the virtual screen scheduled and logged, and its pauses, which return at once.
struct Recorder {
  // The hooks below take this lock for each write, so they may be called from a thread other than
  // the test's own.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Work is kept with its delay and never started by itself: time passes only when a test calls
  // `runLast` or `run`. Entries are not removed after running, so an index keeps naming the same
  // piece of work.
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> scheduled;
  std::vector<std::chrono::milliseconds> waits;
  // Lets a test act in the middle of a pause; empty unless a test sets it.
  std::function<void(std::chrono::milliseconds)> onWait;

  // Replaces only the log, the timer and the pauses; the other options stay as the caller left
  // them. The hooks hold `this`, so the recorder must outlive the screen that gets them.
  void fill(VirtualScreen::Options& options) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
    };
    options.schedule = [this](std::chrono::milliseconds delay, std::function<void()> work) {
      std::lock_guard lock(mutex);
      scheduled.emplace_back(delay, std::move(work));
    };
    options.wait = [this](std::chrono::milliseconds span) {
      {
        std::lock_guard lock(mutex);
        waits.push_back(span);
      }
      // Called after the lock is released, so the hook may use the recorder's own methods without
      // a deadlock.
      if (onWait) onWait(span);
    };
  }
  // Matches a whole line, not a part of one.
  bool logged(const std::string& line) {
    std::lock_guard lock(mutex);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Runs the latest scheduled work, as when its time has come.
  void runLast() {
    // The work is copied out and run without the lock: it may log or schedule, which takes the
    // same mutex, and a new entry may move the vector's storage. There must be at least one entry.
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      work = scheduled.back().second;
    }
    work();
  }
  // Runs the work scheduled at `index`, counted from 0, even when later work has been scheduled
  // since; an index past the end throws.
  void run(std::size_t index) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex);
      work = scheduled.at(index).second;
    }
    work();
  }
  std::size_t scheduledCount() {
    std::lock_guard lock(mutex);
    return scheduled.size();
  }
};

// A display server that only records: every added display is listed at once.
class RecordingServer : public platform::displays::Displays {
 public:
  // Kept outside the server because the virtual screen owns the server it opens, while the test
  // still has to read and change what lies behind it.
  struct State {
    std::map<uint32_t, Rect> displays;
    // Every frame asked for, in order; unlike `displays` it keeps those removed since.
    std::vector<Rect> added;
    uint32_t next = 100;
    bool refuse = false;
  };
  explicit RecordingServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  Result<uint32_t> add(const std::string&, const Rect& frame) override {
    // A refusal records nothing and uses up no number.
    if (state_->refuse) return Error{"no room"};
    state_->added.push_back(frame);
    state_->displays[state_->next] = frame;
    // Gives back the number the frame was just stored under: 100 first, then 101.
    return state_->next++;
  }
  void remove(uint32_t display) override { state_->displays.erase(display); }
  bool moveWindow(uint32_t, const Rect&) override { return true; }
  Result<void> setEnabled(uint32_t, bool) override { return Error{"not switched here"}; }

 private:
  std::shared_ptr<State> state_;
};

// Rules tested without an X server: displays come from the shared state, there are no windows, and
// time belongs to the recorder.
class VirtualScreenRules : public ::testing::Test {
 protected:
  VirtualScreen::Options options() {
    VirtualScreen::Options options;
    // Each opening makes a new server over the same state, so displays added through one are seen
    // through all.
    options.open = [this]() -> Result<std::unique_ptr<platform::displays::Displays>> {
      return std::unique_ptr<platform::displays::Displays>(
          std::make_unique<RecordingServer>(state_));
    };
    // Reads the state at each call, so an added display shows up in the next look.
    options.displays = [this] { return state_->displays; };
    options.windows = [] { return std::map<uint32_t, Rect>{}; };
    recorder_.fill(options);
    return options;
  }

  std::shared_ptr<RecordingServer::State> state_ = std::make_shared<RecordingServer::State>();
  Recorder recorder_;
};

TEST_F(VirtualScreenRules, SizeIsClampedAndTheDisplayGoesRightOfTheOthers) {
  // The right edges are 1920 and 1920 + 2560 = 4480; the larger one is where the new display must
  // start.
  state_->displays = {{1, {0, 0, 1920, 1080}}, {2, {1920, 0, 2560, 1440}}};
  VirtualScreen screen(options());
  // The width 100 is raised to 480 and the height 5000 lowered to 3840.
  auto made = screen.create(100, 5000);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(made));
  auto info = std::get<nlohmann::ordered_json>(made);
  EXPECT_EQ(info["w"], 480);
  EXPECT_EQ(info["h"], 3840);
  EXPECT_EQ(info.size(), 4u);
  ASSERT_EQ(state_->added.size(), 1u);
  EXPECT_EQ(state_->added[0].x, 4480);
  EXPECT_EQ(state_->added[0].y, 0);
  EXPECT_TRUE(recorder_.logged("iphone display: created 480\u00d73840 as display 100"));

  // A second one replaces the first, which is told in the log.
  screen.create(1170, 2532);
  EXPECT_TRUE(recorder_.logged("iphone display: replaced"));
  EXPECT_EQ(screen.display(), 101u);
  EXPECT_FALSE(state_->displays.contains(100));
  // Had display 100 still been there when the place was chosen, x would be 4480 + 480 = 4960.
  EXPECT_EQ(state_->added[1].x, 4480);  // the replaced one no longer counts
}

TEST_F(VirtualScreenRules, NoDisplayWithoutAServerOrAPlaceAndNoneUnlisted) {
  VirtualScreen screen(options());
  // Set after the screen was made, which still works because the server looks at the shared state
  // on each add.
  state_->refuse = true;
  auto refused = std::get<VirtualScreen::Failure>(screen.create(1170, 2532));
  EXPECT_EQ(refused.kind, VirtualScreen::Failure::Kind::notMade);
  EXPECT_EQ(refused.reason, "no room");
  EXPECT_FALSE(screen.info());

  // Made but never listed: dropped after 30 checks 0.1 s apart.
  state_->refuse = false;
  auto options = this->options();
  // The server still adds to the shared state, but this listing stays empty, so the new display
  // never appears to the screen that made it.
  options.displays = [] { return std::map<uint32_t, Rect>{}; };
  VirtualScreen unlisted(options);
  EXPECT_EQ(std::get<VirtualScreen::Failure>(unlisted.create(1170, 2532)).kind,
            VirtualScreen::Failure::Kind::notShown);
  EXPECT_FALSE(unlisted.display());
  // The recorder is shared with the refused attempt above and keeps pauses of any length, so only
  // those of 100 ms are counted: 30 of them make 3 s.
  EXPECT_EQ(std::count(recorder_.waits.begin(), recorder_.waits.end(), 100ms), 30);
}

TEST_F(VirtualScreenRules, GoesTenMinutesAfterTheLastViewingSession) {
  VirtualScreen screen(options());
  screen.create(1170, 2532);
  // Creating the display starts the countdown by itself, so one that nobody ever views goes too.
  ASSERT_EQ(recorder_.scheduledCount(), 1u);
  EXPECT_EQ(recorder_.scheduled.back().first, 600s);

  // A session within the 600 s cancels the removal; its end starts the 600 s again.
  screen.sessionStarted();
  // Runs the countdown from the creation while a session is open; it must find the session and
  // leave the display.
  recorder_.runLast();
  EXPECT_TRUE(screen.display());
  screen.sessionEnded();
  ASSERT_EQ(recorder_.scheduledCount(), 2u);
  screen.sessionEnded();  // at 0 already: stays 0, and schedules again
  ASSERT_EQ(recorder_.scheduledCount(), 3u);
  // Index 1 is the countdown from the first end and index 2 the one from the second. Only the
  // newest may remove the display, or it would go less than 600 s after the last end.
  recorder_.run(1);  // superseded
  EXPECT_TRUE(screen.display());
  recorder_.runLast();
  EXPECT_FALSE(screen.display());
  EXPECT_TRUE(
      recorder_.logged("iphone display: removed after 10 minutes without a Remote session"));

  // Removing nothing logs nothing.
  std::size_t lines = recorder_.lines.size();
  screen.remove("removed");
  EXPECT_EQ(recorder_.lines.size(), lines);
}

// A real X server whose screen is wider than its one real display: room for the phone's display
// to its right.
class VirtualScreenX11 : public ::testing::Test {
 protected:
  // The API is told to expect this code and `request` sends it, so both sides must use the same
  // constant.
  static constexpr const char* kCode = "access-code-for-the-virtual-screen";

  void SetUp() override {
    // The routes keep state outside any object, so it is cleared before each test.
    ScreenRoutes::resetForTesting();
    // The screen is 2000 wide and the real display takes 1200, which leaves 800 for the phone's.
    // The server must run before the painter and the connection below can reach it.
    auto xvfb = Xvfb::start(2000, 800);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(xvfb.value());
    auto painter = Painter::connect();
    ASSERT_TRUE(painter);
    painter_ = std::move(painter.value());
    int number = 0;
    connection_ = platform::x11::open_display("", &number);
    ASSERT_TRUE(connection_);
    real_ =
        std::make_unique<platform::displays::testing::RealDisplay>("REAL", Rect{0, 0, 1200, 800});

    ::setenv("XDG_DATA_HOME", (home_.path() + "/share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home_.path() + "/none").c_str(), 1);
    // The XDG variables point into the temporary home, so this entry is looked up there and not
    // among the host's applications. The window test opens its window under the same name,
    // `viewer`.
    testing::writeText(home_.path() + "/share/applications/viewer.desktop",
                       "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer\n");

    // Opening the server and listing displays and windows keep their defaults, so those go to the
    // real X server; only log, timer and pauses are recorded.
    VirtualScreen::Options options;
    recorder_.fill(options);
    screen_ = std::make_unique<VirtualScreen>(options);
    ScreenRoutes::Sources sources;
    sources.screenRecording = [] { return true; };
    // A plain pointer: the fixture keeps ownership, so the screen has to outlive the API that
    // serves it.
    sources.virtualScreen = screen_.get();
    ScreenRoutes::registerRoutes(api_, std::move(sources));
    api_.start();
    // The first request must not be sent before the port accepts connections.
    ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
  }

  struct Reply {
    int status = 0;
    std::string body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, which then fails
    // the test's comparison.
    json object() const { return json::parse(body, nullptr, false); }
  };
  // Writes the HTTP request by hand, with a length even for an empty body, and splits the answer
  // at the first blank line. An answer without a full head gives status 0.
  Reply request(const std::string& method, const std::string& target,
                const std::string& body = "") {
    std::string bytes = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kCode +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string answer = testing::roundTrip(loopback::kLocalApiPort, bytes).bytes;
    auto end = answer.find("\r\n\r\n");
    // `HTTP/1.1 200` has 12 characters, with the status in the three from index 9.
    if (answer.size() < 12 || end == std::string::npos) return {};
    return {std::stoi(answer.substr(9, 3)), answer.substr(end + 4)};
  }
  json displays() { return request("GET", "/api/screen/displays").object()["displays"]; }

  static LocalAPI::Options apiOptions() {
    LocalAPI::Options options;
    options.accessCode = [] { return std::string(kCode); };
    return options;
  }

  // The order matters, as members are destroyed from the last to the first: the API goes before
  // the screen it points to, the screen before the recorder its hooks use, and the X connections
  // before the server and the home.
  testing::TempHome home_;
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<platform::displays::testing::RealDisplay> real_;
  platform::x11::Connection connection_;
  Recorder recorder_;
  std::unique_ptr<VirtualScreen> screen_;
  LocalAPI api_{apiOptions()};
};

TEST_F(VirtualScreenX11, ThePhonesDisplayIsListedCapturedAndGoesAfterTenIdleMinutes) {
  painter_->paintRoot(platform::capture::testing::kStripes);
  // The capture is made over another connection, so the stripes must have reached the server
  // before it is asked for.
  painter_->sync();
  // 1200 + 600 = 1800 stays within the 2000 the X screen has.
  auto made = request("POST", "/api/screen/virtual", R"({"w":600,"h":800})");
  ASSERT_EQ(made.status, 200) << made.body;
  json info = made.object()["display"];
  EXPECT_EQ(info["w"], 600);
  EXPECT_EQ(info["h"], 800);
  EXPECT_TRUE(info["created"].is_number_float());
  uint32_t id = info["id"];
  EXPECT_EQ(request("GET", "/api/screen/virtual").object()["display"], info);

  // Listed right of the real display, as the virtual one.
  json listed = displays();
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["name"], "REAL");
  EXPECT_EQ(listed[0]["virtual"], false);
  EXPECT_EQ(listed[1]["id"], id);
  EXPECT_EQ(listed[1]["name"], "iPhone display");
  // Starts at the real display's right edge, 0 + 1200.
  EXPECT_EQ(listed[1]["x"], 1200);
  EXPECT_EQ(listed[1]["w"], 600);
  EXPECT_EQ(listed[1]["virtual"], true);

  // A capture of it shows what lies there: the black stripe's end, then the cyan one.
  auto picture = request("GET", "/api/screen/frame?display=" + std::to_string(id));
  ASSERT_EQ(picture.status, 200) << picture.body;
  QImage image = QImage::fromData(reinterpret_cast<const uchar*>(picture.body.data()),
                                  int(picture.body.size()), "JPEG");
  ASSERT_EQ(image.width(), 600);
  ASSERT_EQ(image.height(), 800);
  // Pixel 40 of the picture is x 1240 on the X screen and pixel 400 is x 1600. The mask drops the
  // alpha byte, and colours are compared loosely because JPEG changes them a little.
  EXPECT_TRUE(platform::capture::testing::nearColour(image.pixel(40, 400) & 0xffffff, 0x000000));
  EXPECT_TRUE(platform::capture::testing::nearColour(image.pixel(400, 400) & 0xffffff, 0x00ffff));

  // Ten minutes without a viewer remove it.
  ASSERT_GE(recorder_.scheduledCount(), 1u);
  EXPECT_EQ(recorder_.scheduled.back().first, 600s);
  recorder_.runLast();
  EXPECT_EQ(displays().size(), 1u);
  EXPECT_EQ(request("GET", "/api/screen/virtual").body, R"({"display":null})");
}

TEST_F(VirtualScreenX11, WindowsMovedOntoTheNewDisplayArePutBack) {
  // Lies wholly on the real display, since 100 + 300 = 400 is left of 1200.
  uint32_t window = painter_->openWindow(100, 100, 300, 200, platform::capture::testing::kQuadrants,
                                         "viewer", "viewer window");
  uint32_t pid = 1;
  auto* c = connection_.get();
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, platform::x11::intern(c, "_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  // A round trip: XCB buffers requests, and this reply can only come once the server has handled
  // those sent before it. The reply is allocated with malloc, hence the free.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // The desktop pushes the window onto the new display while it comes up.
  recorder_.onWait = [&](std::chrono::milliseconds span) {
    // Only the 800 ms pause plays the desktop's part; the others pass with nothing moved.
    if (span != 800ms) return;
    // x 1300 lies on the new display, which spans 1200 to 1800.
    uint32_t values[] = {1300, 150};
    xcb_configure_window(c, window, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    // Waits until the move is done, so it is in place when the pause returns and the windows are
    // looked at again.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  ASSERT_EQ(request("POST", "/api/screen/virtual", R"({"w":600,"h":800})").status, 200);
  // The place is asked of the X server itself, so this proves the window really went back and not
  // only that the log says so.
  auto frame =
      platform::x11::frame_of(c, xcb_setup_roots_iterator(xcb_get_setup(c)).data->root, window);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->x, 100);
  EXPECT_EQ(frame->y, 100);
  EXPECT_TRUE(recorder_.logged("iphone display: putting back 1 window(s) macOS moved onto it"));
}

TEST_F(VirtualScreenX11, AScreenWithoutRoomRefusesAndBadSizesAreTurnedAway) {
  // 1200 + 1000 points reach past the 2000 the X server has and cannot grow by.
  auto refused = request("POST", "/api/screen/virtual", R"({"w":1000,"h":800})");
  EXPECT_EQ(refused.status, 500);
  // The reply says what the X server can't do.
  EXPECT_EQ(refused.body,
            R"({"error":"macOS didn't make the display: the X screen has no room for the display )"
            R"(and can't grow."})");
  // The refused attempt leaves only the real display listed.
  EXPECT_EQ(displays().size(), 1u);

  // One size missing, one given as text, and a body that is no object: each gets the same answer.
  for (const char* body : {R"({"w":1170})", R"({"w":"1170","h":2532})", "[]"}) {
    auto reply = request("POST", "/api/screen/virtual", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body, R"({"error":"w and h required"})") << body;
  }
  // Removing succeeds even when there is no display to remove.
  EXPECT_EQ(request("POST", "/api/screen/virtual/remove").body, R"({"ok":true})");
}

}  // namespace
}  // namespace tavlo
