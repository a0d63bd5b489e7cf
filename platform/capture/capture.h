#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/geometry.h"
#include "common/result.h"

// Screen capture in place of the system's screen-capture framework: the displays and windows that
// may be captured, a capture stream that delivers a display or a window as 4:2:0 pictures of the
// size asked for (only when the picture changed), and the pointer's position and image.
// Here on X11: RandR monitors, EWMH client windows, MIT-SHM image grabs, Composite for a single
// window, XFixes for the pointer.
namespace platform::capture {

// On X11 one point is one pixel.
using tavlo::Rect;

struct Display {
  uint32_t id = 0;
  std::string name;
  Rect bounds;
  bool main = false;
  double scale = 1.0;  // pixels per point
};

struct Window {
  uint32_t id = 0;
  std::string owner;  // the application's name; "" when the window names none
  std::string title;
  Rect bounds;
  uint32_t pid = 0;  // 0 when unknown
  bool on_screen = false;
};

struct Content {
  std::vector<Display> displays;
  std::vector<Window> windows;
};

// One picture in 8-bit 4:2:0 (I420): the Y plane, then U, then V. Width and height are even.
// Rows are padded to a multiple of 64 bytes and the buffer has slack at its end, because vector
// code in the converters writes whole blocks past a row's last pixel.
struct Picture {
  static constexpr int kAlignment = 64;

  int width = 0;
  int height = 0;
  int lumaStride = 0;    // bytes per row of Y
  int chromaStride = 0;  // bytes per row of U and V
  std::vector<uint8_t> planes;

  Picture() = default;
  Picture(int w, int h)
      : width(w),
        height(h),
        lumaStride(aligned(w)),
        chromaStride(aligned(w / 2)),
        planes(std::size_t(lumaStride) * h + std::size_t(chromaStride) * h + kAlignment) {}
  uint8_t* y() { return planes.data(); }
  uint8_t* u() { return planes.data() + std::size_t(lumaStride) * height; }
  uint8_t* v() { return u() + std::size_t(chromaStride) * (height / 2); }
  const uint8_t* y() const { return planes.data(); }
  const uint8_t* u() const { return planes.data() + std::size_t(lumaStride) * height; }
  const uint8_t* v() const { return u() + std::size_t(chromaStride) * (height / 2); }

 private:
  static int aligned(int bytes) { return (bytes + kAlignment - 1) / kAlignment * kAlignment; }
};

// What a stream captures and how.
struct StreamConfig {
  // The source: a window when `window` is set, else the display `display`.
  uint32_t display = 0;
  std::optional<uint32_t> window;
  // The part of the source to capture, in points relative to the source's top-left corner;
  // absent: all of it.
  std::optional<Rect> source_rect;
  // The size of the delivered pictures in pixels (even, at least 2).
  int width = 0;
  int height = 0;
  // Pictures come no more often than this.
  std::chrono::nanoseconds min_interval{std::chrono::milliseconds(16)};
};

// Receives each changed picture with its presentation time: when the screen was read, in seconds
// on the monotonic clock.
using FrameSink = std::function<void(std::shared_ptr<const Picture> picture, double time)>;
// Told once when the stream ends on its own (the window was destroyed, the X server went away).
using StopHandler = std::function<void(const tavlo::Error& error)>;

// A running capture. Destroying it stops it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Applies `config` before the next picture; `done` is called (on the capture's thread) once it
  // is in force, or with the reason it was refused (the old configuration then stays).
  virtual void update(const StreamConfig& config,
                      std::function<void(tavlo::Result<void>)> done) = 0;
  // Ends the capture. After it returns the sink and the stop handler are not called again (unless
  // it is called from the sink or the stop handler itself, which return normally).
  virtual void stop() = 0;
};

struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  std::vector<uint32_t> argb;  // premultiplied 0xAARRGGBB, row by row
};

// A connection to the screen. Thread-safe.
class Screen {
 public:
  virtual ~Screen() = default;

  // Connects to the screen this session shows ($DISPLAY on X11).
  static tavlo::Result<std::unique_ptr<Screen>> open();

  // Every display, and every application window the window manager lists (mapped or not).
  virtual tavlo::Result<Content> content() = 0;
  // Where a window is now; nothing once it no longer exists.
  virtual std::optional<Rect> window_frame(uint32_t window) = 0;
  virtual std::optional<Rect> display_bounds(uint32_t display) = 0;
  // The pointer's position in global points.
  virtual std::optional<std::pair<double, double>> pointer() = 0;
  virtual std::optional<CursorImage> cursor_image() = 0;

  // Starts capturing; the first picture follows as soon as one is grabbed.
  virtual tavlo::Result<std::unique_ptr<Stream>> start(const StreamConfig& config, FrameSink sink,
                                                       StopHandler on_stop) = 0;
};

// Whether this app may record the screen. X11 has no such permission; the stand-in answers from
// the environment: TAVLO_SCREEN_RECORDING=denied says the user refused it.
bool screen_recording_allowed();

}  // namespace platform::capture
