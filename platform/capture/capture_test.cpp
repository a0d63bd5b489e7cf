/*
 * Tests screen capture against a 640 by 480 virtual X server that each fixture test starts for
 * itself. A Painter draws known patterns and opens windows, the Screen under test captures them,
 * and Frames gathers the pictures and the stop error from the capture's thread so that the test
 * thread can wait on them. Waits have a time limit in most places, and a picture is judged by
 * whether it shows the expected pattern, not by exact bytes. The last test needs no display and
 * checks the recording permission alone.
 */
#include "platform/capture/capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "platform/capture/testing/xvfb.h"

namespace platform::capture {
namespace {

using namespace std::chrono_literals;
using testing::kQuadrants;
using testing::kStripes;
using testing::Painter;
using testing::Pattern;
using testing::shows;
using testing::Xvfb;

// Collects what a stream delivers, for the test thread to wait on.
struct Frames {
  // Guards pictures and stopped, which the capture's thread writes and the test thread reads.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<const Picture>> pictures;
  std::optional<tavlo::Error> stopped;

  // The callback keeps a pointer to this object, so a Frames must outlive its stream; the tests
  // declare it first for that reason.
  FrameSink sink() {
    return [this](std::shared_ptr<const Picture> picture, double) {
      std::lock_guard lock(mutex);
      pictures.push_back(std::move(picture));
      arrived.notify_all();
    };
  }
  StopHandler on_stop() {
    return [this](const tavlo::Error& error) {
      std::lock_guard lock(mutex);
      stopped = error;
      arrived.notify_all();
    };
  }
  // The first picture after the first `count` that satisfies `good`.
  std::shared_ptr<const Picture> wait(std::size_t count,
                                      const std::function<bool(const Picture&)>& good,
                                      std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    std::shared_ptr<const Picture> found;
    // The condition is checked before sleeping too, so a picture that came earlier counts, and
    // each arrival searches again from `count`. With a count of 1, pictures[0] is passed over,
    // which keeps an old picture from satisfying a wait for a new one. On a timeout the result is
    // null.
    arrived.wait_for(lock, limit, [&] {
      for (std::size_t i = count; i < pictures.size(); ++i) {
        if (good(*pictures[i])) {
          found = pictures[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return pictures.size();
  }
  bool wait_stopped(std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    // False when the limit passes without a stop.
    return arrived.wait_for(lock, limit, [&] { return stopped.has_value(); });
  }
};

class ScreenCaptureTest : public ::testing::Test {
 protected:
  // The order matters: the server must be up before the painter and the screen connect to it. A
  // failed assertion here keeps the test body from running.
  void SetUp() override {
    auto server = Xvfb::start(640, 480);
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    auto painter = Painter::connect();
    ASSERT_TRUE(painter) << painter.error().message;
    painter_ = std::move(*painter);
    auto screen = Screen::open();
    ASSERT_TRUE(screen) << screen.error().message;
    screen_ = std::move(*screen);
  }

  uint32_t main_display() {
    auto content = screen_->content();
    EXPECT_TRUE(content);
    // The 0 is a filler for the failed case, which the expectation above has already reported.
    return content ? content->displays.at(0).id : 0;
  }

  // Members are destroyed from the last to the first, so both connections close before the server
  // goes away.
  std::unique_ptr<Xvfb> server_;
  std::unique_ptr<Painter> painter_;
  std::unique_ptr<Screen> screen_;
};

TEST_F(ScreenCaptureTest, ListsTheDisplayAndTheClientWindows) {
  uint32_t window = painter_->openWindow(40, 30, 200, 100, kQuadrants, "Painter", "Blocks");
  auto content = screen_->content();
  ASSERT_TRUE(content) << content.error().message;
  ASSERT_EQ(content->displays.size(), 1u);
  EXPECT_TRUE(content->displays[0].main);
  EXPECT_EQ(content->displays[0].bounds, (Rect{0, 0, 640, 480}));
  EXPECT_EQ(screen_->display_bounds(content->displays[0].id), content->displays[0].bounds);
  // With one display listed, the next id belongs to none and must give nothing.
  EXPECT_FALSE(screen_->display_bounds(content->displays[0].id + 1));

  ASSERT_EQ(content->windows.size(), 1u);
  const auto& listed = content->windows[0];
  EXPECT_EQ(listed.id, window);
  EXPECT_EQ(listed.owner, "Painter");
  EXPECT_EQ(listed.title, "Blocks");
  EXPECT_EQ(listed.bounds, (Rect{40, 30, 200, 100}));
  EXPECT_TRUE(listed.on_screen);

  painter_->closeWindow(window);
  // Asked straight after the close, without a wait: both the single query and the listing must
  // have dropped the window.
  EXPECT_FALSE(screen_->window_frame(window));
  EXPECT_TRUE(screen_->content()->windows.empty());
}

TEST_F(ScreenCaptureTest, DeliversThePaintedScreenScaledAndOnlyWhenItChanges) {
  painter_->paintRoot(kQuadrants);
  Frames frames;
  // Half the screen's size each way, so this covers scaling as well as delivery.
  StreamConfig config{main_display(), std::nullopt, std::nullopt, 320, 240, 10ms};
  auto stream = screen_->start(config, frames.sink(), frames.on_stop());
  ASSERT_TRUE(stream) << stream.error().message;

  auto first = frames.wait(0, [](const Picture&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->width, 320);
  EXPECT_EQ(first->height, 240);
  EXPECT_TRUE(shows(*first, kQuadrants));

  // An unchanged screen sends nothing more, however many grabs pass.
  std::this_thread::sleep_for(300ms);
  std::size_t seen = frames.count();
  // 300 ms at a 10 ms interval leaves room for some 30 grabs, yet the first picture must still be
  // the only one.
  EXPECT_EQ(seen, 1u);

  painter_->paintRoot(kStripes);
  // Starts after the pictures already seen, so it takes a new delivery to pass.
  EXPECT_TRUE(frames.wait(seen, [](const Picture& p) { return shows(p, kStripes); }));
}

TEST_F(ScreenCaptureTest, UpdateCropsAndResizesTheRunningStream) {
  painter_->paintRoot(kQuadrants);
  Frames frames;
  StreamConfig config{main_display(), std::nullopt, std::nullopt, 640, 480, 10ms};
  auto stream = screen_->start(config, frames.sink(), frames.on_stop());
  ASSERT_TRUE(stream);
  ASSERT_TRUE(frames.wait(0, [](const Picture&) { return true; }));

  // The bottom-right quadrant, at a quarter of its size: it goes out although the screen did not
  // change, all white.
  std::promise<tavlo::Result<void>> applied;
  // On a 640 by 480 screen this starts at the centre and reaches the far corner. Delivered at 160
  // by 120, it is halved each way.
  config.source_rect = Rect{320, 240, 320, 240};
  config.width = 160;
  config.height = 120;
  (*stream)->update(config,
                    [&](tavlo::Result<void> result) { applied.set_value(std::move(result)); });
  // The callback runs on the capture's thread and uses the local promise, so the test waits for it
  // before going on.
  ASSERT_EQ(applied.get_future().wait_for(5s), std::future_status::ready);
  // The width tells the new configuration's pictures from any full-size one still on its way.
  auto cropped = frames.wait(1, [](const Picture& p) { return p.width == 160; });
  ASSERT_TRUE(cropped);
  EXPECT_EQ(cropped->height, 120);
  // A pattern of one white cell: a crop that was off would bring in another quadrant's colour.
  EXPECT_TRUE(shows(*cropped, Pattern{1, 1, {0xffffff}}));

  // A size that 4:2:0 cannot carry is refused and the stream keeps its configuration.
  std::promise<tavlo::Result<void>> refused;
  // An odd width cannot be halved for the chroma planes. The height stays at 120, so the width
  // alone causes the refusal.
  config.width = 161;
  (*stream)->update(config,
                    [&](tavlo::Result<void> result) { refused.set_value(std::move(result)); });
  EXPECT_FALSE(refused.get_future().get());
}

TEST_F(ScreenCaptureTest, CapturesOneWindowEvenWhenCoveredAndReportsItGone) {
  painter_->paintRoot(kStripes);
  uint32_t window = painter_->openWindow(100, 100, 300, 200, kQuadrants, "Painter", "Blocks");
  // Another window on top of half of it: the capture still shows the whole captured window.
  painter_->openWindow(100, 100, 150, 200, Pattern{1, 1, {0x808080}}, "Other", "Cover");

  Frames frames;
  // The display id is ignored once a window is given. The size equals the window's own, so nothing
  // is scaled.
  StreamConfig config{0, window, std::nullopt, 300, 200, 10ms};
  auto stream = screen_->start(config, frames.sink(), frames.on_stop());
  ASSERT_TRUE(stream) << stream.error().message;
  // The cover hides the left 150 of 300 columns, so a grab of the screen instead of the window
  // would not show all four quadrants.
  EXPECT_TRUE(frames.wait(0, [](const Picture& p) { return shows(p, kQuadrants); }));

  painter_->closeWindow(window);
  // The stream has to notice by itself that its window is gone; nobody calls stop() here.
  EXPECT_TRUE(frames.wait_stopped());
  EXPECT_EQ(frames.stopped->message, "the window is gone");
}

TEST_F(ScreenCaptureTest, StartFailsForAWindowThatDoesNotExist) {
  Frames frames;
  StreamConfig config{0, 0x7ffffff, std::nullopt, 64, 64, 10ms};
  auto stream = screen_->start(config, frames.sink(), frames.on_stop());
  // The error comes back from start() itself, with the same message that a running stream gives
  // when its window closes.
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().message, "the window is gone");
}

TEST_F(ScreenCaptureTest, StopFromTheSinkEndsTheStream) {
  painter_->paintRoot(kQuadrants);
  std::promise<void> stopped;
  std::unique_ptr<Stream> stream;
  std::mutex mutex;
  std::atomic<int> calls{0};
  StreamConfig config{main_display(), std::nullopt, std::nullopt, 64, 64, 10ms};
  // Held until `stream` is filled in. The first picture can arrive on the capture's thread before
  // start() has returned here, and the sink must not use the pointer until then.
  std::unique_lock lock(mutex);
  auto started = screen_->start(config,
                                [&](std::shared_ptr<const Picture>, double) {
                                  // Counts every call but acts on the first alone: a second
                                  // set_value() on the promise would throw.
                                  if (calls++ > 0) return;
                                  std::lock_guard held(mutex);
                                  // Stops the stream from its own thread, which must return
                                  // normally and not wait for itself.
                                  stream->stop();
                                  stopped.set_value();
                                },
                                {});
  ASSERT_TRUE(started);
  stream = std::move(*started);
  lock.unlock();
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  // Gives a running stream something new to deliver. After ten intervals the count must still be
  // 1, which shows that the stop took hold.
  painter_->paintRoot(kStripes);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(ScreenCaptureTest, ReportsThePointer) {
  painter_->movePointer(123, 45);
  EXPECT_EQ(screen_->pointer(), (std::pair{123.0, 45.0}));
  auto image = screen_->cursor_image();
  ASSERT_TRUE(image);
  EXPECT_GT(image->width, 0);
  // One value per pixel, with no padding between rows.
  EXPECT_EQ(image->argb.size(), std::size_t(image->width * image->height));
}

TEST(ScreenRecordingPermission, FollowsTheStandInFlag) {
  ::unsetenv("TAVLO_SCREEN_RECORDING");
  // Without the variable, recording is allowed.
  EXPECT_TRUE(screen_recording_allowed());
  ::setenv("TAVLO_SCREEN_RECORDING", "denied", 1);
  // The same process gets a different answer now, so the variable has to be read on each call and
  // not remembered. It is unset at the end to leave no trace for other tests.
  EXPECT_FALSE(screen_recording_allowed());
  ::unsetenv("TAVLO_SCREEN_RECORDING");
}

}  // namespace
}  // namespace platform::capture
