#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Mac/Core/SerialQueue.h"
#include "Mac/Media/StreamMedia.h"
#include "platform/capture/capture.h"

struct x265_encoder;
struct x265_param;

namespace tavlo {

using VideoPicture = platform::capture::Picture;

// Turns the captured pictures of one viewing stream session into HEVC for the phone: the parameter
// sets before every key frame, then every frame's NAL units, which the session frames for the wire.
//
// Low latency before everything: x265 in Main profile, no B-frames, ultrafast and zero-latency
// tuning, every key frame an IDR. At most one frame is being encoded; of the frames that arrive
// meanwhile only the newest waits (the others are dropped and counted), and no frame starts while
// the session's `canSend` says the connection is full.
//
// Threads: `submit`, `pump`, `requestKeyframe` and the counters may be called from any thread;
// `lock_` guards the admission state and the counters and is never held while a frame is encoded
// or emitted. `canSend` is called with `lock_` held, so a session's own lock comes after it. x265
// is made, used and reconfigured on `queue_` ("encoder") only, which also calls `onParameterSets`
// and `onFrame`.
class Encoder : public StreamEncoder, public std::enable_shared_from_this<Encoder> {
 public:
  // `bitrate` is the average in bits per second. `canSend` starts as "always" and the output
  // callbacks as "nowhere" until the session installs its own, before the first frame.
  static std::shared_ptr<Encoder> create(int fps, int bitrate);
  ~Encoder() override;

  // A complete picture and its presentation time in seconds.
  void submit(std::shared_ptr<const VideoPicture> picture, double time);
  // Starts the waiting frame when nothing is in flight and the connection can take it.
  void pump() override;
  // Makes the next frame a key frame; an idle encoder re-encodes its last picture at once.
  void requestKeyframe() override;
  // Changes the average bitrate from the next frame on.
  void setBitrate(int bitsPerSecond);
  // Pays the first encoder creation before any phone connects; runs in the background.
  static void warmUp();

  // The figures of one adaptation window, zeroed by taking them.
  struct WindowCounts {
    int64_t submitted = 0;  // frames submitted
    int64_t dropped = 0;    // waiting frames replaced by newer ones
  };
  WindowCounts takeWindowCounts();
  uint64_t totalIn() const override { return totalIn_; }    // frames submitted since creation
  uint64_t totalOut() const override { return totalOut_; }  // frames encoded since creation

 private:
  Encoder(int fps, int bitrate);

  struct Frame {
    std::shared_ptr<const VideoPicture> picture;
    double time = 0;
  };

  // Takes the frame to start when one may start; called with `lock_` held.
  std::optional<std::pair<Frame, bool>> admit(std::optional<Frame>& candidate);
  void start(Frame frame, bool key);
  // On `queue_`.
  void encode(const Frame& frame, bool key);
  bool makeSession(int width, int height);
  void closeSession();
  void emitConfig();
  void finishFrame();

  const int fps_;

  mutable std::mutex lock_;
  bool inFlight_ = false;
  std::optional<Frame> waiting_;
  bool forceKey_ = true;
  std::optional<Frame> last_;
  int64_t submitted_ = 0;
  int64_t dropped_ = 0;
  std::atomic<uint64_t> totalIn_{0};
  std::atomic<uint64_t> totalOut_{0};

  // On `queue_` only.
  x265_encoder* session_ = nullptr;
  x265_param* params_ = nullptr;  // what session_ was opened with
  int width_ = 0;
  int height_ = 0;
  int bitrate_;
  int64_t nextPts_ = 0;
  std::map<int64_t, double> times_;  // x265's picture number -> presentation time

  // A thread of its own rather than a strand of the runtime: x265 encodes each picture in a call
  // that blocks for milliseconds, which would hold up every socket of the app.
  SerialQueue queue_{"encoder"};
};

}  // namespace tavlo
