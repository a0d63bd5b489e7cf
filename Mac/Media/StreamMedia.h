#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/result.h"

// What a stream session drives for its phone: the screen capture with its encoder, and the Mac's
// sound. The session talks to them only through these interfaces; `StreamMedia` makes them.
//
// Callbacks are installed by the session before the first call to `start` and are never changed
// afterwards; they may be called from any thread the implementation uses, and they do nothing
// once the session is gone.
namespace tavlo {

// The video encoder of one viewing session. It asks `canSend` before it starts a frame and keeps
// the newest frame waiting otherwise, so that a slow connection drops frames instead of queueing
// them.
class StreamEncoder {
 public:
  virtual ~StreamEncoder() = default;

  // Whether a new frame may start now. Called while the encoder holds its own lock; the session
  // takes its pending-bytes lock inside it, never the other way round.
  std::function<bool()> canSend;
  // The parameter sets (VPS, SPS and PPS, in that order, each without its length), before every
  // key frame.
  std::function<void(std::vector<std::string> parameterSets)> onParameterSets;
  // One encoded frame: whether it is a key frame, its presentation time in seconds, and its NAL
  // units, each with a 4-byte big-endian length in front. The session frames both for the wire.
  std::function<void(bool key, double time, std::string units)> onFrame;

  // The next frame that starts is a key frame.
  virtual void requestKeyframe() = 0;
  // Starts the waiting frame when the encoder is idle and `canSend` agrees; else does nothing.
  // The session calls it whenever sending may have become possible again.
  virtual void pump() = 0;
  // Frames taken in and frames put out since the encoder was made.
  virtual uint64_t totalIn() const = 0;
  virtual uint64_t totalOut() const = 0;
};

// Part of the captured source to show, in fractions of the source size (0..1).
struct CropRect {
  double x = 0, y = 0, width = 1, height = 1;
};

// Gaps between captured frames since the previous take, in milliseconds.
struct GapStats {
  int count = 0;
  int p95 = 0;
  int max = 0;
};

// What one viewing session captures: a display, or a window (which wins when both are given).
struct CaptureRequest {
  std::optional<uint32_t> display;
  std::optional<uint32_t> window;
  int maxSide = 1920;            // already clamped to 640..3840
  int fps = 60;                  // already clamped to 10..60
  int64_t bitrate = 12'000'000;  // bits per second at the best quality rung
};

// The screen capture of one viewing session; it hands every complete frame to its encoder.
class StreamCapture {
 public:
  virtual ~StreamCapture() = default;

  // Capture information: the payload of message type 3.
  std::function<void(const nlohmann::json& info)> onInfo;
  // An error for the phone, sent as type 7 {"message", "code"}; codes "permission", "capture",
  // "windowGone", "stopped". The session stays open.
  std::function<void(const std::string& message, const std::string& code)> onError;
  // A pointer message: type 8 (position) or 4 (image) and its JSON payload bytes.
  std::function<void(uint8_t type, std::string payload)> onCursor;
  // How far the phone is behind, in seconds.
  std::function<double()> behind;

  // Starts capturing; may block while the capture is set up. Failures arrive through `onError`.
  // `stop()` may come first or meanwhile (the session ended): a stopped capture never starts.
  virtual void start(const CaptureRequest& request) = 0;
  // Ends the capture. Callable from any thread, more than once.
  virtual void stop() = 0;
  // Nothing: the whole source.
  virtual void setCrop(std::optional<CropRect> crop) = 0;
  virtual void setMaxSide(int maxSide) = 0;
  // Sends the pointer position and image again on the next pointer ticks.
  virtual void resendCursor() = 0;
  // One measured round-trip time in seconds, for the quality ladder.
  virtual void reportRTT(double seconds) = 0;
  virtual GapStats takeGapStats() = 0;
};

// The Mac's sound for one control session, as Opus packets.
class StreamAudio {
 public:
  virtual ~StreamAudio() = default;

  // The format description (a JSON object), once per successful start: sent as type 23.
  std::function<void(std::string format)> onFormat;
  // One packet payload (8-byte big-endian time, then one Opus packet): sent as type 22.
  std::function<void(std::string packet)> onPacket;

  // Sets up the encoder and starts the capture; may block. On success `onFormat` has been called.
  // `stop()` may come first or meanwhile (the session ended): stopped sound never starts.
  virtual Result<void> start() = 0;
  // Callable from any thread, more than once.
  virtual void stop() = 0;
  // Packets handed to `onPacket` so far.
  virtual uint64_t packets() const = 0;
};

// Makes the capture, encoder and sound of stream sessions. The stream server holds one.
class StreamMedia {
 public:
  virtual ~StreamMedia() = default;

  // Prepares the encoder once, when the stream server starts, so that the first stream opens fast.
  virtual void warmUp() {}
  virtual std::shared_ptr<StreamEncoder> makeEncoder(int fps, int64_t bitrate) = 0;
  // The capture feeds `encoder` and keeps it alive.
  virtual std::shared_ptr<StreamCapture> makeCapture(std::shared_ptr<StreamEncoder> encoder) = 0;
  virtual std::shared_ptr<StreamAudio> makeAudio() = 0;
};

}  // namespace tavlo
