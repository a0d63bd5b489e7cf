#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Core/SerialQueue.h"
#include "Mac/Screen/CaptureRules.h"
#include "Mac/Screen/Encoder.h"
#include "platform/capture/capture.h"

namespace tavlo {

// How often the capture's timers run. Tests shorten them; the app uses the defaults.
struct CaptureTiming {
  std::chrono::nanoseconds adapt = std::chrono::seconds(2);
  std::chrono::nanoseconds windowCheck = std::chrono::milliseconds(500);
  std::chrono::nanoseconds cursor = std::chrono::nanoseconds(1'000'000'000 / 60);
  std::chrono::nanoseconds cursorImage = std::chrono::milliseconds(250);
};

// Captures one display or one window for a viewing stream session and hands every changed picture
// to the session's encoder. Around that it sizes the picture (source, crop, size cap and the rung
// of the quality ladder) and reconfigures the running capture when one of them changes, judges the
// network every two seconds to move along the ladder, reports the pointer's position and image,
// and watches a captured window for resizing and closing.
//
// What it reports leaves only through the callbacks, which the session installs before `start`.
//
// Threads: all settings (source, crop, size cap, ladder, round-trip times, pointer state, the
// running stream) live on `queue_` ("capture"); the public calls hop there, and the callbacks are
// called there. Pictures arrive on the platform's capture thread and go straight to the encoder;
// `FrameLog::mutex` guards their arrival times.
class Capture : public StreamCapture, public std::enable_shared_from_this<Capture> {
 public:
  // The callbacks start as no-ops until the session installs its own, before `start`.
  static std::shared_ptr<Capture> create(std::shared_ptr<Encoder> encoder,
                                         CaptureTiming timing = {});
  ~Capture() override;

  // Starts capturing the request's window when given, else its display (else the main display),
  // in the background; failures arrive through `onError`. The values are already clamped. A
  // capture that is stopped before or while it starts never runs.
  void start(const CaptureRequest& request) override;
  // Ends the capture for good and returns once it has ended. Callable from any thread, more than
  // once.
  void stop() override;
  // Nothing: the whole source.
  void setCrop(std::optional<CropRect> crop) override;
  void setMaxSide(int maxSide) override;
  // One measured round-trip time in seconds, for the quality ladder.
  void reportRTT(double seconds) override;
  // Sends the pointer's position and image again on the next pointer ticks.
  void resendCursor() override;
  // The gaps between captured frames since the previous call.
  GapStats takeGapStats() override;
  // Judges the network and encoder figures gathered since the last judgement and moves along the
  // quality ladder; a timer does this every `CaptureTiming::adapt`.
  void adapt();

 private:
  Capture(std::shared_ptr<Encoder> encoder, CaptureTiming timing);

  // The path from the capture thread to the encoder, shared with that thread, which must not keep
  // the Capture itself alive: the arrival times of the pictures, and the newest picture held back
  // until the capture information has gone out, so the phone learns the size before the frames.
  struct FrameLog {
    std::mutex mutex;
    std::vector<double> times;
    bool open = false;
    std::shared_ptr<const VideoPicture> held;
    double heldTime = 0;
    std::atomic<bool> stopped{false};
  };

  // On `queue_`.
  void startOnQueue(std::optional<uint32_t> display, std::optional<uint32_t> window);
  void failToStart(const Error& error);
  void stopOnQueue();
  // A configuration with what the phone is told about it, taken together so that the information
  // sent once the configuration is in force describes that configuration.
  struct Shape {
    platform::capture::StreamConfig config;
    SourceSize source;
    int fps = 0;
    int level = 0;
    std::optional<CropRect> crop;
  };
  Shape makeShape() const;
  void sendInfo(const Shape& shape);
  void reconfigure(const std::string& reason);
  void streamStopped(const Error& error);
  void startTimers();
  void every(std::chrono::nanoseconds interval, void (Capture::*body)());
  void checkWindow();
  void adaptOnQueue();
  void reportCursor();
  void reportCursorImage();
  std::optional<platform::capture::Rect> currentFrame();

  const std::shared_ptr<Encoder> encoder_;
  const CaptureTiming timing_;
  const std::shared_ptr<FrameLog> frames_ = std::make_shared<FrameLog>();
  std::atomic<bool> stopped_{false};

  // On `queue_` only.
  std::unique_ptr<platform::capture::Screen> screen_;
  std::unique_ptr<platform::capture::Stream> stream_;
  std::vector<std::shared_ptr<SerialQueue::Timer>> timers_;
  std::optional<uint32_t> displayID_;
  std::optional<uint32_t> windowID_;
  SourceSize source_;
  double scale_ = 1.0;
  int maxSide_ = 1920;
  int fps_ = 60;
  int64_t baseBitrate_ = 15'000'000;
  std::optional<CropRect> crop_;
  QualityLadder ladder_;
  std::vector<double> rtts_;
  std::optional<Point> lastCursor_;
  std::optional<uint64_t> lastCursorImage_;

  // A thread of its own rather than a strand of the runtime: grabbing and scaling a frame blocks
  // for milliseconds at the frame rate, which would hold up every socket of the app.
  SerialQueue queue_{"capture"};
};

}  // namespace tavlo
