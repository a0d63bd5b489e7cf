// The screen routes on the app's local API against a real X server: displays and windows as the
// X server and the desktop's applications describe them, input batches and their statistics, the
// test pattern, and JPEG pictures of what a client painted.

#include "Mac/Screen/ScreenRoutes.h"

#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <QGuiApplication>
#include <QImage>
#include <QWindow>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/testing/EventLoop.h"
#include "common/loopback.h"
#include "platform/capture/testing/xvfb.h"
#include "platform/x11/x11.h"
#include "tests/support/files.h"
#include "tests/support/raw_http.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using nlohmann::json;
using platform::capture::testing::kQuadrants;
using platform::capture::testing::kStripes;
using platform::capture::testing::Painter;
using platform::capture::testing::Xvfb;
// The server side hands out this value through apiOptions() and request() sends it in
// X-Access-Code, so both ends of a test agree.
constexpr const char* kCode = "access-code-for-the-screen-routes";
// The expected coordinates in the tests follow from this size: the pointer at (200, 450) reads
// 0.2500,0.7500 because 200/800 and 450/600 give those fractions.
constexpr int kWidth = 800;
constexpr int kHeight = 600;

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;

  // With exceptions turned off, a body that is not JSON gives a discarded value instead of a parse
  // error; looking up a key in it still throws a type error.
  json object() const { return json::parse(body, nullptr, false); }
};

// Splits a raw HTTP/1.1 response at the first blank line. Bytes without a complete head leave the
// status at 0, which no expectation accepts.
Reply parse(const std::string& bytes) {
  Reply reply;
  auto end = bytes.find("\r\n\r\n");
  if (bytes.size() < 12 || end == std::string::npos) return reply;
  // "HTTP/1.1 " takes nine characters, so the three status digits start at offset 9, and the
  // length check above guarantees that twelve characters exist.
  reply.status = std::stoi(bytes.substr(9, 3));
  std::size_t line = bytes.find("\r\n") + 2;
  while (line < end) {
    // For the last header this finds the start of the blank line itself, so the next step sets
    // `line` to end + 2 and the loop stops.
    auto next = bytes.find("\r\n", line);
    auto header = bytes.substr(line, next - line);
    auto colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
      // Only the first colon separates, so a value may contain colons itself. A header sent twice
      // keeps its last value.
      reply.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
    }
    line = next + 2;
  }
  // The body is taken as it came, up to the end of the bytes; Content-Length is not compared with
  // it.
  reply.body = bytes.substr(end + 4);
  return reply;
}

// Where the routes' input batches land.
class RecordingInput : public StreamInput {
 public:
  void handle(std::string_view batch) override {
    std::lock_guard lock(mutex_);
    // The view is copied into a string of its own, since the caller's buffer need not outlive the
    // call.
    batches_.emplace_back(batch);
  }
  void releaseHeld() override {}
  // Returns a copy made under the lock, so a test can compare it while a handler on another thread
  // adds to the list.
  std::vector<std::string> batches() {
    std::lock_guard lock(mutex_);
    return batches_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> batches_;
};

// The colour of a decoded JPEG at (x, y), as 0xRRGGBB.
struct Decoded {
  QImage image;
  int width = 0;
  int height = 0;
  // QImage::pixel() puts the alpha in the top byte, 0xff for an opaque JPEG; the mask leaves only
  // the colour.
  uint32_t rgbAt(int x, int y) const { return image.pixel(x, y) & 0xffffff; }
};

// Bytes that cannot be decoded give a null image, which shows up as a size of 0 x 0.
Decoded decode(const std::string& jpeg) {
  QImage image =
      QImage::fromData(reinterpret_cast<const uchar*>(jpeg.data()), int(jpeg.size()), "JPEG");
  return {image, image.width(), image.height()};
}

// Gives each test a fresh X server, temporary home and local API, and reaches the routes through
// real HTTP on the loopback port. Tests paint and open windows over their own X connections, then
// ask the API what it sees. Handlers run on other threads, so what they share with a test is
// atomic or locked.
class ScreenRoutesX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    // The statistics and the inventory cache belong to the process, not to the fixture; without
    // this, counts from one test would show up in the next.
    ScreenRoutes::resetForTesting();
    // The server has to be up before the painter and the second connection below can reach it.
    auto xvfb = Xvfb::start(kWidth, kHeight);
    ASSERT_TRUE(xvfb) << xvfb.error().message;
    xvfb_ = std::move(xvfb.value());
    auto painter = Painter::connect();
    ASSERT_TRUE(painter) << painter.error().message;
    painter_ = std::move(painter.value());
    int screen = 0;
    connection_ = platform::x11::open_display("", &screen);
    ASSERT_TRUE(connection_);

    ::setenv("XDG_DATA_HOME", (home_.path() + "/share").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (home_.path() + "/none").c_str(), 1);
    // The two variables above point the desktop entry search at the temporary home, so this entry
    // is what turns windows of "viewer" into the application "Viewer", while windows of "unknown"
    // match nothing.
    testing::writeText(home_.path() + "/share/applications/viewer.desktop",
                       "[Desktop Entry]\nType=Application\nName=Viewer\nExec=viewer\n");

    // The parked display, the virtual screen and the picture callback stay unset, which is why
    // displays are expected to report "parked" as false.
    ScreenRoutes::Sources sources;
    // The sources are called when a request needs them, so a flag changed by a test takes effect
    // from its next request, without registering again.
    sources.paused = [this] { return paused_.load(); };
    sources.input = [this] { return input_; };
    sources.accessibility = [this] { return accessibility_.load(); };
    sources.screenRecording = [this] { return screenRecording_.load(); };
    sources.monitors = [this] {
      std::lock_guard lock(mutex_);
      return monitors_;
    };
    ScreenRoutes::registerRoutes(api_, std::move(sources));
    api_.start();
    ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  }
  void TearDown() override {
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_DATA_DIRS");
  }

  // Static because it supplies the initialiser of api_, which runs while the fixture is still
  // being constructed.
  static LocalAPI::Options apiOptions() {
    LocalAPI::Options options;
    options.accessCode = [] { return std::string(kCode); };
    return options;
  }

  // `extra` goes in between two header lines as it is, so each header in it must end with its own
  // CRLF.
  Reply request(const std::string& method, const std::string& target, const std::string& body = "",
                const std::string& extra = "") {
    std::string bytes = method + " " + target +
                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + kCode + "\r\n" + extra +
                        "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return parse(testing::roundTrip(loopback::kLocalApiPort, bytes).bytes);
  }
  Reply get(const std::string& target, const std::string& extra = "") {
    return request("GET", target, "", extra);
  }
  Reply post(const std::string& target, const std::string& body) {
    return request("POST", target, body);
  }

  // A window of the application `owner` run by process `pid`, as the desktop lists it.
  uint32_t window(int x, int y, int width, int height, const std::string& owner, uint32_t pid,
                  const platform::capture::testing::Pattern& pattern = kStripes) {
    uint32_t id = painter_->openWindow(x, y, width, height, pattern, owner, owner + " window");
    auto* c = connection_.get();
    // The property is a single 32-bit CARDINAL. The window list compares it with the app's own
    // process to leave the app's windows out.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, platform::x11::intern(c, "_NET_WM_PID"),
                        XCB_ATOM_CARDINAL, 32, 1, &pid);
    sync();
    return id;
  }
  void unmap(uint32_t window) {
    xcb_unmap_window(connection_.get(), window);
    sync();
  }
  // The reply to any request comes only after the server has handled the earlier ones of the same
  // connection. This round trip makes a new property or an unmapping visible before the API looks
  // through its own connection. The reply is malloc'ed, hence the free.
  void sync() {
    auto* c = connection_.get();
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  testing::TempHome home_;
  // Declared before the painter and the connection, and therefore destroyed after them: the
  // clients go before their server.
  std::unique_ptr<Xvfb> xvfb_;
  std::unique_ptr<Painter> painter_;
  platform::x11::Connection connection_;
  LocalAPI api_{apiOptions()};
  std::shared_ptr<RecordingInput> input_ = std::make_shared<RecordingInput>();
  std::atomic<bool> paused_{false};
  std::atomic<bool> accessibility_{true};
  std::atomic<bool> screenRecording_{true};
  // Guards monitors_, which tests replace while a handler may be copying it.
  std::mutex mutex_;
  std::vector<ScreenRoutes::ConfiguredMonitor> monitors_;
};

TEST_F(ScreenRoutesX11, ListsTheDisplayWithPointerAndTheLabelOfItsConfiguredMonitor) {
  painter_->movePointer(100, 50);
  auto reply = get("/api/screen/displays");
  ASSERT_EQ(reply.status, 200);
  auto list = reply.object();
  ASSERT_EQ(list["displays"].size(), 1u);
  auto display = list["displays"][0];
  // The exact number of keys is pinned, so adding a field to a display also means changing this
  // count.
  EXPECT_EQ(display.size(), 12u);
  EXPECT_EQ(display["x"], 0);
  EXPECT_EQ(display["w"], kWidth);
  EXPECT_EQ(display["h"], kHeight);
  EXPECT_EQ(display["scale"], 1.0);
  EXPECT_EQ(display["main"], true);
  EXPECT_EQ(display["pointer"], true);
  EXPECT_EQ(display["virtual"], false);
  EXPECT_EQ(display["parked"], false);
  EXPECT_TRUE(display["label"].is_null());
  EXPECT_EQ(list["pointer"], json({{"x", 100.0}, {"y", 50.0}}));

  // The configured monitor paired with the display labels it: by its role, or by its name when it
  // has no role; a monitor paired with no display, or another one, labels nothing.
  uint32_t id = display["id"];
  // A default json() is null, which stands for a display without a label. In the last case two
  // monitors claim the same display, and the first in settings order wins: "Desk", not "Side".
  struct Case {
    std::vector<ScreenRoutes::ConfiguredMonitor> monitors;
    json label;
  };
  for (const auto& c :
       {Case{{{std::nullopt, "Dell", "Desk"}}, json()}, Case{{{id + 1, "Dell", "Desk"}}, json()},
        Case{{{id, "Dell", "Desk"}}, "Desk"}, Case{{{id, "Dell", ""}}, "Dell"},
        Case{{{id, "Dell", "Desk"}, {id, "BenQ", "Side"}}, "Desk"}}) {
    {
      // The lock must be released before the request below: its handler takes the same mutex to
      // read the monitors, and the test would wait for a reply that could never come.
      std::lock_guard lock(mutex_);
      monitors_ = c.monitors;
    }
    EXPECT_EQ(get("/api/screen/displays").object()["displays"][0]["label"], c.label);
  }
}

TEST_F(ScreenRoutesX11, ListsVisibleApplicationWindowsThenTheMinimisedOnes) {
  uint32_t stranger = 1;  // a process other than this one
  uint32_t shown = window(20, 30, 300, 200, "viewer", stranger);
  // This window misses the minimum width of 80 by one pixel and the next one the minimum height of
  // 60 by one, each with its other side large enough, so each limit is tested alone.
  window(400, 30, 79, 200, "viewer", stranger);                // too narrow
  window(400, 300, 200, 59, "viewer", stranger);               // too low
  window(20, 300, 200, 200, "unknown", stranger);              // no application
  window(500, 400, 200, 150, "viewer", uint32_t(::getpid()));  // the app's own
  // It is mapped first and hidden afterwards. Its real size and place are 150 x 150 at (300, 300),
  // yet the list is expected to give zeros for a minimised window.
  uint32_t minimised = window(300, 300, 150, 150, "viewer", stranger);
  unmap(minimised);

  auto reply = get("/api/screen/windows");
  ASSERT_EQ(reply.status, 200);
  auto windows = reply.object()["windows"];
  ASSERT_EQ(windows.size(), 2u) << windows.dump();
  json first = windows[0];
  EXPECT_EQ(first["id"], shown);
  EXPECT_EQ(first["title"], "viewer window");
  EXPECT_EQ(first["app"], "Viewer");
  EXPECT_EQ(first["x"], 20);
  EXPECT_EQ(first["y"], 30);
  EXPECT_EQ(first["w"], 300);
  EXPECT_EQ(first["h"], 200);
  EXPECT_EQ(first["appPath"], home_.path() + "/share/applications/viewer.desktop");
  EXPECT_TRUE(first["display"].is_number());
  json second = windows[1];
  EXPECT_EQ(second["id"], minimised);
  EXPECT_EQ(second["minimized"], true);
  EXPECT_EQ(second["w"], 0);
  EXPECT_EQ(second["x"], 0);
  EXPECT_EQ(second["app"], "Viewer");
}

TEST_F(ScreenRoutesX11, DisplaysGoLeftToRightAndAWindowBelongsWhereItsCentreIs) {
  // Two displays side by side, listed right one first, and a phone display an earlier run left.
  uint32_t left = 101, right = 102;
  platform::x11::set_server_monitors_for_testing(
      std::vector<platform::x11::Monitor>{{right, XCB_ATOM_NONE, {400, 0, 400, 600}, false},
                                          {left, XCB_ATOM_NONE, {0, 0, 400, 600}, true}});
  // The leftover display is recognised by its name, and the same atom also serves as its id. Were
  // it not filtered out, three displays would be listed below.
  uint32_t stale = platform::x11::intern(connection_.get(), "iPhone display");
  platform::x11::add_logical_monitor({stale, stale, {800, 0, 100, 100}, false});
  // The centre is 250 + 200/2 = 350, left of the border at 400, although the window reaches 50
  // pixels past it. The next one starts on the left but has its centre at 300 + 300/2 = 450.
  uint32_t straddling = window(250, 10, 200, 100, "viewer", 1);  // centre at x 350
  uint32_t rightOne = window(300, 300, 300, 100, "viewer", 1);   // centre at x 450

  auto listed = get("/api/screen/displays").object()["displays"];
  ASSERT_EQ(listed.size(), 2u) << listed;
  EXPECT_EQ(listed[0]["id"], left);
  EXPECT_EQ(listed[1]["id"], right);
  json windows = get("/api/screen/windows").object()["windows"];
  std::map<uint32_t, uint32_t> displayOf;
  for (const auto& w : windows) {
    // A window without a display reads as 0, which equals neither 101 nor 102 and so fails the
    // comparison.
    displayOf[w["id"].get<uint32_t>()] = w.value("display", 0u);
  }
  EXPECT_EQ(displayOf[straddling], left);
  EXPECT_EQ(displayOf[rightOne], right);
  // These monitors were set through free functions, not through the fixture, so they are taken
  // back here for the tests that follow.
  platform::x11::remove_logical_monitor(stale);
  platform::x11::set_server_monitors_for_testing(std::nullopt);
}

TEST_F(ScreenRoutesX11, InputBatchesAreCheckedCountedAndHandedOn) {
  EXPECT_EQ(get("/api/input/stats").body, R"({"events":0,"batches":0,"last":0.0})");

  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // A missing list, a body that is no object and a list of the wrong type all get the same answer.
  for (const auto& c : {Case{"{}", 400, "events required"}, Case{"[1]", 400, "events required"},
                        Case{R"({"events":5})", 400, "events required"}}) {
    auto reply = post("/api/input", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.object()["error"], c.error) << c.body;
  }

  paused_ = true;
  auto paused = post("/api/input", R"({"events":[{"t":"move"}]})");
  EXPECT_EQ(paused.status, 423);
  EXPECT_EQ(paused.body, R"({"error":"Remote access is paused on the Mac."})");
  // The pause gates input but not the list of displays.
  EXPECT_EQ(get("/api/screen/displays").status, 200);
  paused_ = false;

  accessibility_ = false;
  auto refused = post("/api/input", R"({"events":[{"t":"move"}]})");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.object()["error"],
            "Tavlo can't control this Mac yet. On the Mac, allow Tavlo in System Settings \u203a "
            "Privacy & Security \u203a Accessibility.");
  accessibility_ = true;
  // Neither the paused nor the refused batch reached the input, and neither was counted.
  EXPECT_TRUE(input_->batches().empty());
  EXPECT_EQ(get("/api/input/stats").object()["batches"], 0);

  // Every element counts, even one the injector will skip; the whole body is handed on.
  painter_->movePointer(30, 40);
  std::string batch = R"({"events":["x",{"t":"move"}]})";
  auto posted = post("/api/input", batch);
  EXPECT_EQ(posted.status, 200);
  // The recording input moves nothing, so the answer is the position where the painter left the
  // pointer.
  EXPECT_EQ(posted.body, R"({"x":30.0,"y":40.0})");
  EXPECT_EQ(input_->batches(), std::vector<std::string>{batch});
  auto stats = get("/api/input/stats").object();
  EXPECT_EQ(stats["events"], 2);
  EXPECT_EQ(stats["batches"], 1);
  EXPECT_GT(stats["last"].get<double>(), 0);
}

TEST_F(ScreenRoutesX11, DisplayPictureShowsThePaintedScreenAndAnswers304WhileItIsUnchanged) {
  painter_->paintRoot(kQuadrants);
  painter_->movePointer(200, 450);
  // The picture is taken over another connection, so the painting must have reached the server
  // first.
  painter_->sync();

  auto first = get("/api/screen/frame");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.headers["content-type"], "image/jpeg");
  EXPECT_EQ(first.headers["cache-control"], "no-store");
  EXPECT_EQ(first.headers["x-final"], "1");
  EXPECT_EQ(first.headers["x-pointer"], "0.2500,0.7500");
  auto picture = decode(first.body);
  EXPECT_EQ(picture.width, kWidth);
  EXPECT_EQ(picture.height, kHeight);
  EXPECT_TRUE(platform::capture::testing::shows(picture, kQuadrants));
  std::string tag = first.headers["etag"];
  // The opening quote, "800x600", "55" and two dashes make 12 characters. The 12 digest bytes
  // follow as 24 hex digits, then the closing quote.
  EXPECT_EQ(tag.substr(0, 12), "\"800x600-55-");
  EXPECT_EQ(tag.size(), 12u + 24 + 1);

  auto again = get("/api/screen/frame", "If-None-Match: " + tag + "\r\n");
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(again.headers["etag"], tag);
  EXPECT_EQ(again.headers["content-type"], "image/jpeg");

  // A changed screen is a new picture with a new tag.
  painter_->paintRoot(kStripes);
  painter_->sync();
  auto changed = get("/api/screen/frame", "If-None-Match: " + tag + "\r\n");
  ASSERT_EQ(changed.status, 200);
  EXPECT_NE(changed.headers["etag"], tag);
  EXPECT_TRUE(platform::capture::testing::shows(decode(changed.body), kStripes));

  // An unknown or unreadable display is the main one; the size and quality follow the query.
  auto sized = get("/api/screen/frame?display=abc&width=100&q=29");
  ASSERT_EQ(sized.status, 200);
  EXPECT_EQ(decode(sized.body).width, 200);
  EXPECT_EQ(decode(sized.body).height, 150);
  EXPECT_EQ(sized.headers["etag"].substr(0, 12), "\"200x150-28-");
  EXPECT_EQ(get("/api/screen/frame?display=77").status, 200);
}

TEST_F(ScreenRoutesX11, WindowPictureShowsTheWindowAndNamesAMissingOne) {
  uint32_t shown = window(100, 100, 320, 240, "viewer", 1, kQuadrants);
  // The pointer lies inside the window, so the missing x-pointer header below is a property of
  // window pictures and not of a pointer elsewhere.
  painter_->movePointer(150, 150);

  auto picture = get("/api/screen/window?id=" + std::to_string(shown));
  ASSERT_EQ(picture.status, 200) << picture.body;
  auto decoded = decode(picture.body);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 240);
  EXPECT_TRUE(platform::capture::testing::shows(decoded, kQuadrants));
  EXPECT_FALSE(picture.headers.contains("x-pointer"));

  EXPECT_EQ(get("/api/screen/window").body, R"({"error":"id required"})");
  EXPECT_EQ(get("/api/screen/window?id=x1").status, 400);
  // A well-formed id of no window gives 404, whereas an absent or unreadable one is a bad request.
  auto gone = get("/api/screen/window?id=12345");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, R"({"error":"that window is gone"})");
}

TEST_F(ScreenRoutesX11, PicturesNeedScreenRecordingAndAnUnpausedMac) {
  screenRecording_ = false;
  auto refused = get("/api/screen/frame");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"Tavlo needs Screen Recording permission"})");
  // Screen recording is still denied and no such window was opened, so a 423 here shows that the
  // pause is checked before both.
  paused_ = true;
  EXPECT_EQ(get("/api/screen/window?id=1").status, 423);
}

TEST_F(ScreenRoutesX11, TestPatternFlickersInTheLowerLeftCornerAndEnds) {
  // QGuiApplication keeps referring to argc and argv for as long as it lives, and the instance
  // made below is never deleted, so they must be static.
  static int argc = 1;
  static char name[] = "screen_routes_test";
  static char* argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QGuiApplication(argc, argv);
  // The request runs on another thread because the pattern lives on the GUI thread: this one has
  // to keep spinning the event loop for the square to appear.
  auto posted = std::async(std::launch::async,
                           [this] { return post("/internal/test-pattern", R"({"seconds":0})"); });
  auto square = [] {
    for (auto* window : QGuiApplication::topLevelWindows()) {
      if (window->isVisible()) return window;
    }
    return static_cast<QWindow*>(nullptr);
  };
  ASSERT_TRUE(testing::spinUntil([&] { return square() != nullptr; }));
  // A 28-pixel square 4 pixels from the left and bottom edges, so its top is at 600 - 4 - 28 =
  // 568.
  EXPECT_EQ(square()->geometry(), QRect(4, kHeight - 4 - 28, 28, 28));
  EXPECT_EQ(posted.get().body, R"({"ok":true})");
  // 0 s is raised to half a second, which runs out by itself.
  EXPECT_TRUE(testing::spinUntil([&] { return square() == nullptr; }));
}

TEST(ScreenRoutes, PictureSizeKeepsToTheWidthCapAndPixelBudgetWithoutEnlarging) {
  struct Case {
    double width, height, maxWidth, budget;
    ScreenRoutes::PictureSize size;
  };
  // The first case is bound by the width: 2880 x 1400/5120 = 787.5, cut to 787. The third is bound
  // by the budget: the square root of 1,000,000/16,000,000 is 0.25, giving 1000 a side. In the
  // last, 4 x 0.2 = 0.8 would be cut to 0 and is raised to 16.
  for (const auto& c :
       {Case{5120, 2880, 1400, 1'200'000, {1400, 787}}, Case{800, 600, 2400, 4'000'000, {800, 600}},
        Case{4000, 4000, 2400, 1'000'000, {1000, 1000}}, Case{20, 10, 1400, 1'200'000, {20, 16}},
        Case{1000, 4, 200, 40'000, {200, 16}}}) {
    EXPECT_EQ(ScreenRoutes::pictureSize(c.width, c.height, c.maxWidth, c.budget), c.size)
        << c.width << "x" << c.height;
  }
}

TEST(ScreenRoutes, FingerprintWritesSizeQualityAndTheDigestsHead) {
  // SHA-256("abc") begins ba7816bf8f01cfea414140de.
  EXPECT_EQ(ScreenRoutes::fingerprint(1400, 787, 0.55, "abc"),
            "\"1400x787-55-ba7816bf8f01cfea414140de\"");
  struct Case {
    double percent;
    std::string part;
  };
  // 29 and 57 come out one lower because 0.29 x 100 and 0.57 x 100 fall just short of the whole
  // number; 20 and 90 survive the round trip.
  for (const auto& c : {Case{20, "-20-"}, Case{90, "-90-"}, Case{29, "-28-"}, Case{57, "-56-"}}) {
    EXPECT_NE(ScreenRoutes::fingerprint(2, 2, c.percent / 100, "").find(c.part), std::string::npos)
        << c.percent;
  }
}

TEST(ScreenRoutes, PatternLastsHalfASecondToThirtySeconds) {
  // Without a value the pattern lasts 4 s, 240 ticks of 1/60 s. Below, 100 s is capped at 30 x 60
  // = 1800, and 1.01 s gives 60.6, cut to 60.
  EXPECT_EQ(ScreenRoutes::patternTicks(std::nullopt), 240);
  EXPECT_EQ(ScreenRoutes::patternTicks(100), 1800);
  EXPECT_EQ(ScreenRoutes::patternTicks(0), 30);
  EXPECT_EQ(ScreenRoutes::patternTicks(1.01), 60);
}

}  // namespace
}  // namespace tavlo
