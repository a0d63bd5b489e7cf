/*
 * Takes a single still out of a capture stream. `snapshot` rounds the size up to even numbers,
 * `grab` runs the stream until a picture, an error or the time limit ends the wait, and `rgbImage`
 * converts the planes to RGB at the size asked for. The stream's callbacks and the waiting caller
 * meet in one mutex-guarded `Arrival`.
 */
#include "Mac/Screen/Snapshot.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <QImage>

namespace tavlo {
namespace {

// How long a picture may take to arrive from the capture.
constexpr auto kPictureLimit = std::chrono::seconds(5);

// The first picture of a capture of `config`.
Result<std::shared_ptr<const platform::capture::Picture>> grab(
    platform::capture::Screen& screen, const platform::capture::StreamConfig& config) {
  struct Arrival {
    std::mutex mutex;
    std::condition_variable arrived;
    std::shared_ptr<const platform::capture::Picture> picture;
    std::optional<Error> failure;
  };
  // Both callbacks share ownership, so one that runs after `grab` has returned still finds live
  // memory.
  auto arrival = std::make_shared<Arrival>();
  auto stream = screen.start(
      config,
      [arrival](std::shared_ptr<const platform::capture::Picture> picture, double) {
        std::lock_guard lock(arrival->mutex);
        if (!arrival->picture) arrival->picture = std::move(picture);
        arrival->arrived.notify_all();
      },
      [arrival](const Error& failure) {
        std::lock_guard lock(arrival->mutex);
        arrival->failure = failure;
        arrival->arrived.notify_all();
      });
  if (!stream) return stream.error();
  std::shared_ptr<const platform::capture::Picture> picture;
  std::optional<Error> failure;
  {
    std::unique_lock lock(arrival->mutex);
    // The condition is tested before sleeping, so a picture delivered while `start` was still
    // running is not missed.
    arrival->arrived.wait_for(lock, kPictureLimit,
                              [&] { return arrival->picture || arrival->failure; });
    picture = arrival->picture;
    failure = arrival->failure;
  }
  (*stream)->stop();
  // A picture wins over a failure that came as well; having neither means the wait timed out.
  if (picture) return picture;
  if (failure) return *failure;
  return Error{"no picture came from the screen"};
}

// The top-left `width` x `height` pixels of a captured picture (limited-range BT.601) in RGB.
QImage rgbImage(const platform::capture::Picture& picture, int width, int height) {
  QImage image(width, height, QImage::Format_RGB888);
  auto clampByte = [](int v) { return uint8_t(std::clamp(v, 0, 255)); };
  for (int y = 0; y < height; ++y) {
    uint8_t* row = image.scanLine(y);
    const uint8_t* luma = picture.y() + std::size_t(picture.lumaStride) * y;
    // One chroma sample serves a 2 x 2 block: pixel rows 0 and 1 both read chroma row 0.
    const uint8_t* u = picture.u() + std::size_t(picture.chromaStride) * (y / 2);
    const uint8_t* v = picture.v() + std::size_t(picture.chromaStride) * (y / 2);
    for (int x = 0; x < width; ++x) {
      // Fixed point with 8 fraction bits; the 128 rounds the later shift. With neutral chroma,
      // luma 235 gives (298 * 219 + 128) >> 8 = 255 and luma 16 gives 0. Luma above 235
      // overshoots, hence the clamp.
      int c = 298 * (luma[x] - 16) + 128;
      int d = u[x / 2] - 128;
      int e = v[x / 2] - 128;
      row[3 * x] = clampByte((c + 409 * e) >> 8);
      row[3 * x + 1] = clampByte((c - 100 * d - 208 * e) >> 8);
      row[3 * x + 2] = clampByte((c + 516 * d) >> 8);
    }
  }
  return image;
}

}  // namespace

Result<void> snapshot(platform::capture::Screen& screen, platform::capture::StreamConfig config,
                      int width, int height, QImage& into) {
  // A width of 101 is captured as 102, and `rgbImage` then leaves out the extra column.
  config.width = (width + 1) / 2 * 2;
  config.height = (height + 1) / 2 * 2;
  auto grabbed = grab(screen, config);
  if (!grabbed) return grabbed.error();
  into = rgbImage(**grabbed, width, height);
  return {};
}

}  // namespace tavlo
