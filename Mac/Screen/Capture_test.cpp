/*
 * Runs a real Capture and Encoder on an Xvfb screen and checks what they report. A Painter draws
 * known patterns; the captured frames pass through the encoder and stream::frameVideo, and Events
 * decodes them again, so the tests compare what a phone would see. The callbacks come from other
 * threads, so Events records them under its mutex and wakes the waiting test. Expected reports are
 * awaited with a time limit, while fixed sleeps leave room for reports that must not come.
 * Callbacks have to be attached before the capture starts, which makeCapture takes care of.
 */
#include "Mac/Screen/Capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "Mac/Screen/StreamProtocol.h"
#include "common/encoding.h"
#include "common/frame.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/video_decoder.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::capture::testing::kQuadrants;
using platform::capture::testing::kStripes;
using platform::capture::testing::Painter;
using platform::capture::testing::Pattern;
using platform::capture::testing::shows;
using platform::capture::testing::Xvfb;

// Everything a capture and its encoder report, as the session would see it.
// Shared with the callbacks, which the capture and encoder threads may still call after the test.
struct Events : std::enable_shared_from_this<Events> {
  // Guards the lists below and the decoder; the callbacks take it through `add`, the tests through
  // `waitFor` or directly.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> infos;
  // Message and code of each error, in the order reported.
  std::vector<std::pair<std::string, std::string>> errors;
  // Message type and parsed payload: type 8 carries the pointer's position or its invisibility,
  // type 4 its image.
  std::vector<std::pair<uint8_t, json>> cursors;
  std::vector<phone::DecodedPicture> pictures;
  // Kept for the whole run, because a frame can depend on those decoded before it.
  phone::VideoDecoder decoder;

  // Call it before the capture starts, or early reports are lost. Requires that this object is
  // owned by a shared_ptr, as shared_from_this needs one.
  void attach(Capture& capture, Encoder& encoder) {
    // Each callback holds a copy of this pointer, which keeps the lists alive for as long as a
    // callback exists.
    auto self = shared_from_this();
    capture.onInfo = [self](const json& info) { self->add([&] { self->infos.push_back(info); }); };
    capture.onError = [self](const std::string& message, const std::string& code) {
      self->add([&] { self->errors.emplace_back(message, code); });
    };
    capture.onCursor = [self](uint8_t type, std::string payload) {
      self->add([&] { self->cursors.emplace_back(type, json::parse(payload)); });
    };
    stream::frameVideo(encoder, [self](std::string bytes) {
      FrameReader reader(1 << 24);
      reader.append(bytes);
      Frame frame;
      // Each call must deliver one complete frame. A failing ASSERT leaves only this callback, not
      // the test, but still marks the test as failed.
      ASSERT_EQ(reader.next(frame), FrameReader::Status::kFrame);
      self->add([&] {
        // Parameter sets prepare the decoder and yield no picture, so `pictures` counts real
        // frames only.
        if (frame.type == 1) {
          EXPECT_TRUE(self->decoder.config(frame.payload));
          return;
        }
        auto decoded = self->decoder.frame(frame.payload);
        ASSERT_TRUE(decoded) << decoded.error().message;
        if (*decoded) self->pictures.push_back(std::move(**decoded));
      });
    });
  }

  // Changing and notifying under one lock means a waiter can't check its condition between the two
  // and miss the wake-up.
  void add(const std::function<void()>& change) {
    std::lock_guard lock(mutex);
    change();
    changed.notify_all();
  }

  // Waits until `done` holds (checked under the lock); false after the time limit.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex);
    // Checks `done` again after every wake-up, including spurious ones, and once more when the
    // time is up; that last answer is returned.
    return changed.wait_for(lock, limit, done);
  }
};

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { startServer(640, 480); }

  // Can be called again inside a test to get another screen size. The old painter goes before the
  // server it is connected to, and the capture must be made afterwards.
  void startServer(int width, int height) {
    painter_.reset();
    server_.reset();
    auto server = Xvfb::start(width, height);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto painter = Painter::connect();
    ASSERT_TRUE(painter) << painter.error().message;
    painter_ = std::move(*painter);
  }

  // Stops the capture while its encoder and the X server still exist. The variable is cleared here
  // as well, in case an assertion left a test before it could do so itself.
  void TearDown() override {
    if (capture_) capture_->stop();
    ::unsetenv("TAVLO_SCREEN_RECORDING");
  }

  // A further call replaces encoder and capture but keeps the same Events, so lists from the
  // earlier capture remain unless the test clears them.
  void makeCapture(CaptureTiming timing = {}) {
    encoder_ = Encoder::create(30, 4'000'000);
    capture_ = Capture::create(encoder_, timing);
    events_.attach(*capture_, *encoder_);
  }

  // The first decoded picture after the first `count` that satisfies `good`.
  std::optional<phone::DecodedPicture> picture(
      std::size_t count, const std::function<bool(const phone::DecodedPicture&)>& good) {
    // Copied while the lock is held, since a new frame may make the vector move its elements.
    std::optional<phone::DecodedPicture> found;
    events_.waitFor([&] {
      // Starts over at `count` on each wake-up. Passing 1 skips the first picture, which may still
      // show the old content.
      for (std::size_t i = count; i < events_.pictures.size(); ++i) {
        if (good(events_.pictures[i])) {
          found = events_.pictures[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Painter> painter_;
  std::shared_ptr<Encoder> encoder_;
  std::shared_ptr<Capture> capture_;
  std::shared_ptr<Events> events = std::make_shared<Events>();
  // Shorthand for the object above. It has to be declared after `events`, because members are
  // initialised in order of declaration.
  Events& events_ = *events;
};

TEST_F(CaptureTest, SendsInfoAndAKeyFrameOfThePaintedScreen) {
  painter_->paintRoot(kQuadrants);
  makeCapture();
  // The second field is the window to capture, empty for the whole screen; the third is the cap on
  // the longer side.
  capture_->start({std::nullopt, std::nullopt, 1920, 30, 4'000'000});

  ASSERT_TRUE(events_.waitFor([&] { return !events_.infos.empty(); }));
  // The 640 x 480 screen is below the cap of 1920, so it is reported at its own size.
  EXPECT_EQ(events_.infos[0], (json{{"width", 640},
                                    {"height", 480},
                                    {"sourceWidth", 640.0},
                                    {"sourceHeight", 480.0},
                                    {"fps", 30},
                                    {"level", 0}}));
  auto first = picture(0, [](const auto&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 640);
  EXPECT_EQ(first->height, 480);
  EXPECT_TRUE(shows(*first, kQuadrants));

  // A change on the screen comes through; the gap statistics count the frames between.
  painter_->paintRoot(kStripes);
  EXPECT_TRUE(picture(1, [](const auto& p) { return shows(p, kStripes); }));
  // Two frames have been captured by now, the least that gives one gap.
  auto gaps = capture_->takeGapStats();
  EXPECT_GE(gaps.count, 1);
  EXPECT_EQ(capture_->takeGapStats().count, 0);  // only the last frame's time stays
  EXPECT_TRUE(events_.errors.empty());
}

TEST_F(CaptureTest, CropAndSizeCapGiveANewSizeAndAKeyFrame) {
  startServer(1280, 720);
  painter_->paintRoot(kQuadrants);
  makeCapture();
  capture_->start({std::nullopt, std::nullopt, 1920, 30, 4'000'000});
  // Waits for a full-size picture first, so that the second information can only stem from the
  // crop.
  ASSERT_TRUE(picture(0, [](const auto& p) { return p.width == 1280; }));

  // The bottom-right quadrant, which is white.
  capture_->setCrop(CropRect{0.5, 0.5, 0.5, 0.5});
  ASSERT_TRUE(events_.waitFor([&] { return events_.infos.size() >= 2; }));
  EXPECT_EQ(events_.infos[1]["width"], 640);
  EXPECT_EQ(events_.infos[1]["height"], 360);
  EXPECT_EQ(events_.infos[1]["crop"], (json{0.5, 0.5, 0.5, 0.5}));
  // No other picture so far is 640 wide, so the width alone finds the cropped ones.
  auto cropped = picture(1, [](const auto& p) { return p.width == 640; });
  ASSERT_TRUE(cropped);
  EXPECT_TRUE(shows(*cropped, Pattern{1, 1, {0xffffff}}));

  // Zooming out and capping the longer side at 640.
  capture_->setCrop(std::nullopt);
  capture_->setMaxSide(100);  // clamped to 640
  // The two calls above may give one information or two, so the last one is examined. The cropped
  // picture was 640 wide as well; the missing "crop" key tells them apart.
  ASSERT_TRUE(events_.waitFor([&] {
    return events_.infos.size() >= 3 && events_.infos.back()["width"] == 640 &&
           !events_.infos.back().contains("crop");
  }));
  // The width also fits the earlier cropped pictures, which were all white; only the pattern
  // singles out the capped screen.
  auto capped = picture(1, [](const auto& p) { return p.width == 640 && shows(p, kQuadrants); });
  ASSERT_TRUE(capped);
  // 720 * 640 / 1280 = 360.
  EXPECT_EQ(capped->height, 360);

  // The same cap again changes nothing.
  std::size_t infos = events_.infos.size();
  // Equal to the cap in force, as the earlier 100 was raised to 640.
  capture_->setMaxSide(640);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(events_.infos.size(), infos);
}

TEST_F(CaptureTest, CapturesAWindowAndReportsItGoneOnce) {
  painter_->paintRoot(kStripes);
  uint32_t window = painter_->openWindow(50, 40, 300, 200, kQuadrants, "Painter", "Blocks");
  makeCapture();
  capture_->start({std::nullopt, window, 1920, 30, 4'000'000});
  ASSERT_TRUE(events_.waitFor([&] { return !events_.infos.empty(); }));
  EXPECT_EQ(events_.infos[0]["sourceWidth"], 300.0);
  EXPECT_EQ(events_.infos[0]["width"], 300);
  // Proves that the window is being captured before it is closed.
  ASSERT_TRUE(picture(0, [](const auto& p) { return shows(p, kQuadrants); }));

  painter_->closeWindow(window);
  ASSERT_TRUE(events_.waitFor([&] { return !events_.errors.empty(); }));
  EXPECT_EQ(events_.errors[0], (std::pair<std::string, std::string>{
                                   "This window was closed on the Mac.", "windowGone"}));
  // The capture thread and the window watch both notice; the phone hears it once.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(events_.errors.size(), 1u);
}

TEST_F(CaptureTest, FollowsAResizedWindow) {
  uint32_t window = painter_->openWindow(0, 0, 300, 200, kQuadrants, "Painter", "Blocks");
  CaptureTiming timing;
  // Checks the window every 50 ms, so the new size is noticed well within the waiting time.
  timing.windowCheck = 50ms;
  makeCapture(timing);
  capture_->start({std::nullopt, window, 1920, 30, 4'000'000});
  ASSERT_TRUE(picture(0, [](const auto& p) { return p.width == 300; }));
  painter_->resizeWindow(window, 400, 300, kStripes);
  ASSERT_TRUE(events_.waitFor([&] { return events_.infos.size() >= 2; }));
  EXPECT_EQ(events_.infos.back()["sourceWidth"], 400.0);
  EXPECT_EQ(events_.infos.back()["height"], 300);
  // Both conditions matter: the width shows that the picture was resized, the stripes that it
  // holds the new content.
  EXPECT_TRUE(picture(1, [](const auto& p) { return p.width == 400 && shows(p, kStripes); }));
}

TEST_F(CaptureTest, StartFailuresReachThePhone) {
  struct Case {
    const char* name;
    // Whether to pretend through the environment that Screen Recording isn't allowed.
    bool denied;
    std::optional<uint32_t> window;
    std::pair<std::string, std::string> error;
  };
  for (const auto& c : {
           Case{"no permission",
                true,
                std::nullopt,
                {"Allow Screen Recording for Tavlo on the Mac (System Settings \u203a Privacy & "
                 "Security \u203a "
                 "Screen & System Audio Recording).",
                 "permission"}},
           Case{"unknown window",
                false,
                0x7ffffff,
                {"This window isn't open on the Mac any more.", "windowGone"}},
       }) {
    // Set before the capture is made, so that its start finds the refusal.
    if (c.denied) ::setenv("TAVLO_SCREEN_RECORDING", "denied", 1);
    // Otherwise the wait below would be satisfied at once by the error of the previous case.
    events_.errors.clear();
    makeCapture();
    capture_->start({std::nullopt, c.window, 1920, 30, 4'000'000});
    ASSERT_TRUE(events_.waitFor([&] { return !events_.errors.empty(); })) << c.name;
    EXPECT_EQ(events_.errors[0], c.error) << c.name;
    // `infos` isn't cleared between the cases, so this also covers the earlier ones.
    EXPECT_TRUE(events_.infos.empty()) << c.name;
    ::unsetenv("TAVLO_SCREEN_RECORDING");
  }

  ::setenv("DISPLAY", ":99999", 1);
  events_.errors.clear();
  makeCapture();
  capture_->start({std::nullopt, std::nullopt, 1920, 30, 4'000'000});
  ASSERT_TRUE(events_.waitFor([&] { return !events_.errors.empty(); }));
  // A display that can't be reached has a code of its own, and its message ends with the reason.
  EXPECT_EQ(events_.errors[0].second, "capture");
  EXPECT_EQ(events_.errors[0].first,
            "Couldn't capture the screen: can't connect to the X display :99999");
}

TEST_F(CaptureTest, AStoppedCaptureNeverStarts) {
  painter_->paintRoot(kQuadrants);
  makeCapture();
  // Stopped while its start is still on the way, as when the phone leaves at once.
  capture_->start({std::nullopt, std::nullopt, 1920, 30, 4'000'000});
  capture_->stop();
  // Time enough for a pending start to go wrong and report something.
  std::this_thread::sleep_for(500ms);
  // With a capture still running, this change would reach the encoder.
  painter_->paintRoot(kStripes);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(events_.mutex);
  EXPECT_TRUE(events_.infos.empty());
  EXPECT_TRUE(events_.errors.empty());
  EXPECT_TRUE(events_.cursors.empty());
  // Checks the input side of the encoder, so even a frame that never came out as a picture would
  // show.
  EXPECT_EQ(encoder_->totalIn(), 0u);
}

TEST_F(CaptureTest, TheLadderFollowsTheRoundTripsAndHowFarThePhoneIsBehind) {
  startServer(1280, 720);
  painter_->paintRoot(kQuadrants);
  // The test judges each window itself, one at a time.
  CaptureTiming timing;
  // Keeps the capture's own timer from judging a window during the test.
  timing.adapt = std::chrono::hours(24);
  makeCapture(timing);
  // Atomic because the test changes it while the capture may read it from another thread.
  std::atomic<double> behind{0};
  capture_->behind = [&] { return behind.load(); };
  capture_->start({std::nullopt, std::nullopt, 1280, 30, 4'000'000});
  ASSERT_TRUE(events_.waitFor([&] { return events_.infos.size() == 1; }));

  // Judges one window; the newest information once `infosAfter` have come.
  auto judge = [&](std::size_t infosAfter) {
    capture_->adapt();
    if (infosAfter > events_.infos.size()) {
      EXPECT_TRUE(events_.waitFor([&] { return events_.infos.size() >= infosAfter; }));
    } else {
      // Nothing new is expected, so a late information only gets a moment to show up.
      std::this_thread::sleep_for(50ms);
    }
    std::lock_guard lock(events_.mutex);
    return events_.infos.back();
  };
  ASSERT_TRUE(picture(0, [](const auto&) { return true; }));

  // A slow round trip: one rung down, a smaller picture.
  capture_->reportRTT(0.4);
  // The single sample of 0.4 is the window's median and lies over the limit of 0.25.
  auto info = judge(2);
  EXPECT_EQ(info["level"], 1);
  // Rung 1 scales the cap of 1280 by 0.8, giving 1024 x 576.
  EXPECT_EQ(info["width"], 1024);
  EXPECT_EQ(info["height"], 576);
  // Clean windows (no round trips, nothing dropped): back up on the fourth.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(judge(2)["level"], 1);
  // The slow round trip must have left with its own window, otherwise these wouldn't count as
  // clean.
  EXPECT_EQ(judge(3)["level"], 0);

  // A phone far behind: one rung down per window to the last, where its clean figures count.
  behind = 0.9;
  EXPECT_EQ(judge(4)["level"], 1);
  EXPECT_EQ(judge(5)["level"], 2);
  info = judge(6);
  EXPECT_EQ(info["level"], 3);
  // Rung 3 halves the cap: 1280 * 0.5 = 640, and 720 shrinks to 360.
  EXPECT_EQ(info["width"], 640);
  EXPECT_EQ(info["height"], 360);
  EXPECT_TRUE(picture(0, [](const auto& p) { return p.width == 640 && shows(p, kQuadrants); }));
  // Still 0.9 behind, but with no rung left below these windows count as clean; three aren't
  // enough to climb.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(judge(6)["level"], 3);
  EXPECT_EQ(judge(7)["level"], 2);
}

TEST_F(CaptureTest, ReportsThePointerOnlyWhenItChanges) {
  painter_->paintRoot(kQuadrants);
  painter_->movePointer(320, 120);
  makeCapture();
  capture_->start({std::nullopt, std::nullopt, 1920, 30, 4'000'000});
  // Searches all cursor messages so far for one position message with exactly this payload.
  auto position = [&](const json& expected) {
    return events_.waitFor([&] {
      for (const auto& [type, payload] : events_.cursors) {
        if (type == 8 && payload == expected) return true;
      }
      return false;
    });
  };
  // 320 of 640 and 120 of 480.
  EXPECT_TRUE(position(json{{"x", 0.5}, {"y", 0.25}}));
  ASSERT_TRUE(events_.waitFor([&] {
    return std::any_of(events_.cursors.begin(), events_.cursors.end(),
                       [](const auto& c) { return c.first == 4; });
  }));
  for (const auto& [type, payload] : events_.cursors) {
    if (type != 4) continue;
    // The image travels as base64 inside the JSON; decoded, it must begin with the PNG signature.
    EXPECT_TRUE(
        base64_decode(payload["png"].get<std::string>()).value_or("").starts_with("\x89PNG"));
    EXPECT_GT(payload["w"].get<int>(), 0);
    EXPECT_TRUE(payload.contains("hotX"));
  }

  // Unchanged: nothing more. Inside a crop: relative to it; outside: invisible.
  std::this_thread::sleep_for(150ms);
  std::size_t quiet = std::count_if(events_.cursors.begin(), events_.cursors.end(),
                                    [](const auto& c) { return c.first == 8; });
  // One position in spite of the frames and the time since: a pointer at rest isn't repeated.
  EXPECT_EQ(quiet, 1u);
  capture_->setCrop(CropRect{0.5, 0, 0.5, 0.5});
  // In the crop x is (0.5 - 0.5) / 0.5 = 0 and y is 0.25 / 0.5 = 0.5, though the pointer itself
  // hasn't moved.
  EXPECT_TRUE(position(json{{"x", 0.0}, {"y", 0.5}}));
  painter_->movePointer(10, 10);
  // At (10, 10) it lies left of the crop, and the message then carries no coordinates at all.
  EXPECT_TRUE(position(json{{"visible", false}}));

  // A new control session asks again: the same state goes out once more.
  std::size_t before = events_.cursors.size();
  capture_->resendCursor();
  // Two more messages, for the position and the image.
  ASSERT_TRUE(events_.waitFor([&] { return events_.cursors.size() >= before + 2; }));
}

}  // namespace
}  // namespace tavlo
