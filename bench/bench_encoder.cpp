// The screen's road to the phone: time from reading the screen to the encoded frame, sustained
// frames per second and CPU, through the capture (X11 grab, 4:2:0 conversion, x265) against the
// encoder alone on the same pictures, in one run, at 1280x720 and 1920x1080.
//
//   bench_encoder [seconds per run]   (default 5)
//
// The screen is an Xvfb of the benchmark's own showing a page of text-like blocks that scrolls
// every few milliseconds, so every grab is a new frame. Xvfb's own CPU is not counted.

#include <sys/resource.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "Mac/Core/AppLog.h"
#include "Mac/Screen/Capture.h"
#include "Mac/Screen/Encoder.h"
#include "Mac/Screen/StreamProtocol.h"
#include "bench/percentile.h"
#include "common/frame.h"
#include "platform/capture/capture.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/video_decoder.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavlo::VideoPicture;

constexpr int kFps = 60;
constexpr int kBitrate = 12'000'000;

double now_seconds() {
  return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "bench_encoder: %s\n", why.c_str());
  std::exit(1);
}

// Scrolls a long textured page over the whole screen, 4 pixels every few milliseconds, as a
// phone viewer sees a browser or an editor scrolling.
class Animator {
 public:
  Animator(int width, int height) : width_(width), height_(height) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) fail("can't connect to Xvfb");
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    std::mt19937 random(11);
    gc_ = xcb_generate_id(connection_);
    xcb_create_gc(connection_, gc_, screen_->root, 0, nullptr);
    page_ = xcb_generate_id(connection_);
    xcb_create_pixmap(connection_, screen_->root_depth, page_, screen_->root, uint16_t(width),
                      uint16_t(2 * height));
    // Lines of "words": text-sized blocks on a light page, with gaps between lines.
    uint32_t paper = 0xf4f4f0;
    xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &paper);
    xcb_rectangle_t all{0, 0, uint16_t(width), uint16_t(2 * height)};
    xcb_poly_fill_rectangle(connection_, page_, gc_, 1, &all);
    for (int y = 8; y + 12 < 2 * height; y += 20) {
      for (int x = 8; x + 8 < width;) {
        int word = 16 + int(random() % 64);
        uint32_t ink = random() % 8 == 0 ? random() & 0xffffff : 0x202020 + (random() % 0x40);
        xcb_change_gc(connection_, gc_, XCB_GC_FOREGROUND, &ink);
        xcb_rectangle_t block{int16_t(x), int16_t(y), uint16_t(std::min(word, width - 8 - x)), 12};
        xcb_poly_fill_rectangle(connection_, page_, gc_, 1, &block);
        x += word + 8;
      }
    }
    show(0);
    thread_ = std::thread([this] {
      for (int step = 1; !stop_; ++step) {
        show((step * 4) % height_);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
    });
  }

  ~Animator() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(connection_);
  }

 private:
  void show(int offset) {
    xcb_copy_area(connection_, page_, screen_->root, gc_, 0, int16_t(offset), 0, 0,
                  uint16_t(width_), uint16_t(height_));
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

  int width_;
  int height_;
  xcb_connection_t* connection_;
  xcb_screen_t* screen_;
  xcb_gcontext_t gc_;
  xcb_pixmap_t page_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Latencies of encoded frames: now minus the presentation time each frame carries.
// The encoder may still be finishing a frame on its own thread when a run is over, so its sink
// shares the figures rather than point into this object, which ends with the run.
class Latencies {
 public:
  std::function<void(std::string)> sink() {
    return [state = state_](std::string bytes) {
      double arrived = now_seconds();
      tavlo::FrameReader reader(1 << 26);
      reader.append(bytes);
      tavlo::Frame frame;
      if (reader.next(frame) != tavlo::FrameReader::Status::kFrame || frame.type != 2) return;
      auto sample = tavlo::phone::parseVideoSample(frame.payload);
      if (!sample) return;
      std::lock_guard lock(state->mutex);
      state->milliseconds.push_back((arrived - sample->time) * 1000);
      state->bytes += frame.payload.size();
      state->changed.notify_all();
    };
  }
  std::size_t count() {
    std::lock_guard lock(state_->mutex);
    return state_->milliseconds.size();
  }
  void waitFor(std::size_t count) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, std::chrono::seconds(10),
                             [&] { return state_->milliseconds.size() >= count; });
  }
  double percentile(double p) {
    std::lock_guard lock(state_->mutex);
    return tavlo::bench::percentile(state_->milliseconds, p);
  }
  std::size_t bytes() {
    std::lock_guard lock(state_->mutex);
    return state_->bytes;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<double> milliseconds;
    std::size_t bytes = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

struct Result {
  std::size_t frames = 0;
  double seconds = 0;
  double cpu = 0;
  double p50 = 0;
  double p99 = 0;
  std::size_t bytes = 0;
  double fps() const { return double(frames) / seconds; }
  double cpuPerFrameMs() const { return cpu * 1000 / double(frames); }
};

void print(const char* label, const Result& r) {
  std::printf(
      "  %-28s %6zu frames  %6.1f fps  p50 %6.2f ms  p99 %6.2f ms  CPU %5.2f cores  %6.2f ms/frame "
      " %5.1f kB/frame\n",
      label, r.frames, r.fps(), r.p50, r.p99, r.cpu / r.seconds, r.cpuPerFrameMs(),
      double(r.bytes) / double(r.frames) / 1000);
}

// Waits until no frame of `encoder` is being encoded (a running frame holds the encoder), then
// lets it go here, so that its thread never outlives the run (nor, at the end, the process).
void finish(std::shared_ptr<tavlo::Encoder> encoder) {
  while (encoder.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Pictures of the animated screen as the capture delivers them.
std::vector<std::shared_ptr<const VideoPicture>> samplePictures(platform::capture::Screen& screen,
                                                                uint32_t display, int width,
                                                                int height) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::shared_ptr<const VideoPicture>> pictures;
  platform::capture::StreamConfig config{display, std::nullopt, std::nullopt,
                                         width,   height,       std::chrono::milliseconds(5)};
  auto stream = screen.start(config,
                             [&](std::shared_ptr<const VideoPicture> picture, double) {
                               std::lock_guard lock(mutex);
                               if (pictures.size() < 16) pictures.push_back(std::move(picture));
                               arrived.notify_all();
                             },
                             {});
  if (!stream) fail(stream.error().message);
  std::unique_lock lock(mutex);
  arrived.wait_for(lock, std::chrono::seconds(10), [&] { return pictures.size() >= 16; });
  lock.unlock();
  (*stream)->stop();
  if (pictures.empty()) fail("the capture delivered nothing");
  return pictures;
}

// The capture alone: reading the screen and converting it to 4:2:0, at 60 fps at most.
Result captureAlone(platform::capture::Screen& screen, uint32_t display, int width, int height,
                    double seconds) {
  std::mutex mutex;
  std::vector<double> milliseconds;
  platform::capture::StreamConfig config{
      display, std::nullopt, std::nullopt,
      width,   height,       std::chrono::nanoseconds(1'000'000'000 / kFps)};
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  auto stream = screen.start(config,
                             [&](std::shared_ptr<const VideoPicture>, double time) {
                               std::lock_guard lock(mutex);
                               milliseconds.push_back((now_seconds() - time) * 1000);
                             },
                             {});
  if (!stream) fail(stream.error().message);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  (*stream)->stop();
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds() - cpu0;
  std::sort(milliseconds.begin(), milliseconds.end());
  result.frames = milliseconds.size();
  if (result.frames == 0) fail("the capture delivered nothing");
  result.p50 = milliseconds[(milliseconds.size() - 1) / 2];
  result.p99 = milliseconds[std::size_t(double(milliseconds.size() - 1) * 0.99)];
  return result;
}

// The baseline: the encoder alone, fed the next picture as soon as the previous one is out.
Result encoderAlone(const std::vector<std::shared_ptr<const VideoPicture>>& pictures,
                    double seconds) {
  auto encoder = tavlo::Encoder::create(kFps, kBitrate);
  Latencies latencies;
  tavlo::stream::frameVideo(*encoder, latencies.sink());
  encoder->submit(pictures[0], now_seconds());  // makes the x265 encoder, outside the measurement
  latencies.waitFor(1);
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  std::size_t frames = 0;
  while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
    encoder->submit(pictures[(frames + 1) % pictures.size()], now_seconds());
    latencies.waitFor(++frames + 1);
  }
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds() - cpu0;
  result.frames = frames;
  finish(std::move(encoder));
  result.p50 = latencies.percentile(0.5);
  result.p99 = latencies.percentile(0.99);
  result.bytes = latencies.bytes();
  return result;
}

// The capture path the app runs: X11 grab, conversion and x265 through Capture, at 60 fps at most.
// Pictures that arrive while the encoder is busy wait (the newest) or are dropped, so the CPU per
// encoded frame includes grabbing and converting the dropped ones.
Result captureToEncoded(double seconds) {
  auto encoder = tavlo::Encoder::create(kFps, kBitrate);
  Latencies latencies;
  tavlo::stream::frameVideo(*encoder, latencies.sink());
  // The rung stays put: on a loaded machine the ladder would step down (and make new encoders)
  // in the middle of the measurement.
  tavlo::CaptureTiming timing;
  timing.adapt = std::chrono::hours(24);
  auto capture = tavlo::Capture::create(encoder, timing);
  capture->start({std::nullopt, std::nullopt, tavlo::kMaxMaxSide, kFps, kBitrate});
  latencies.waitFor(5);  // past the start and the first key frame
  std::size_t first = latencies.count();
  double cpu0 = cpu_seconds();
  auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  Result result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  result.cpu = cpu_seconds() - cpu0;
  result.frames = latencies.count() - first;
  capture->stop();
  capture.reset();
  finish(std::move(encoder));
  result.p50 = latencies.percentile(0.5);
  result.p99 = latencies.percentile(0.99);
  result.bytes = latencies.bytes();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  if (seconds <= 0) fail("usage: bench_encoder [seconds per run]");
  // The log would interleave with the table.
  ::setenv("HOME", "/nonexistent", 1);
  std::printf(
      "bench_encoder: HEVC (x265 ultrafast, zero latency, %d Mbit/s), %d fps cap, %.0f s per run, "
      "%u cores\n",
      kBitrate / 1'000'000, kFps, seconds, std::thread::hardware_concurrency());
  for (auto [width, height] : {std::pair{1280, 720}, std::pair{1920, 1080}}) {
    auto server = platform::capture::testing::Xvfb::start(width, height);
    if (!server) fail(server.error().message);
    auto screen = platform::capture::Screen::open();
    if (!screen) fail(screen.error().message);
    auto content = (*screen)->content();
    if (!content || content->displays.empty()) fail("no display on Xvfb");
    Animator animator(width, height);
    auto pictures = samplePictures(**screen, content->displays[0].id, width, height);

    Result alone = encoderAlone(pictures, seconds);
    Result grabbed = captureAlone(**screen, content->displays[0].id, width, height, seconds);
    Result captured = captureToEncoded(seconds);
    std::printf("%dx%d\n", width, height);
    print("encoder alone (baseline)", alone);
    print("capture alone (grab, 4:2:0)", grabbed);
    print("capture to encoded frame", captured);
    std::printf("  ratio capture/encoder: p50 latency %.2fx, CPU per frame %.2fx\n",
                captured.p50 / alone.p50, captured.cpuPerFrameMs() / alone.cpuPerFrameMs());
  }
  return 0;
}
