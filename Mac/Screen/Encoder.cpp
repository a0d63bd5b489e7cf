#include "Mac/Screen/Encoder.h"

#include <x265.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/Runtime.h"

namespace tavlo {
namespace {

// Key frames come at least this often, so a phone that lost one recovers within a few seconds.
constexpr int kKeyFrameIntervalSeconds = 4;
// The peak rate x265 may spend over any one second, as a multiple of the average rate.
constexpr double kPeakRateFactor = 1.5;

// HEVC NAL unit types (ITU-T H.265 table 7-1).
constexpr int kNalVps = 32;
constexpr int kNalSps = 33;
constexpr int kNalPps = 34;
constexpr int kFirstIrap = 16;  // BLA_W_LP .. CRA_NUT: pictures a decoder can start at
constexpr int kLastIrap = 21;

// x265 writes NAL units with a 4-byte big-endian length in front (`bAnnexB` off).
constexpr std::size_t kLengthPrefix = 4;

int kilobits(double bits_per_second) {
  return int(bits_per_second / 1000);
}

// The parameters of an encoder for `width` x `height` at `fps` and `bitrate`; null when x265
// refuses them. Freed with x265_param_free.
x265_param* make_params(int width, int height, int fps, int bitrate) {
  x265_param* param = x265_param_alloc();
  if (!param) return nullptr;
  if (x265_param_default_preset(param, "ultrafast", "zerolatency") < 0) {
    x265_param_free(param);
    return nullptr;
  }
  param->logLevel = X265_LOG_NONE;
  param->sourceWidth = width;
  param->sourceHeight = height;
  param->fpsNum = uint32_t(fps);
  param->fpsDenom = 1;
  param->internalCsp = X265_CSP_I420;
  param->bframes = 0;
  param->bOpenGOP = 0;  // every key frame is an IDR, so the phone can start at any of them
  param->keyframeMax = fps * kKeyFrameIntervalSeconds;
  param->bRepeatHeaders = 0;  // the parameter sets travel in their own message
  param->bAnnexB = 0;
  param->bEmitInfoSEI = 0;
  param->rc.rateControlMode = X265_RC_ABR;
  param->rc.bitrate = kilobits(bitrate);
  // The peak over one second: a buffer of one second at the peak rate.
  param->rc.vbvMaxBitrate = kilobits(bitrate * kPeakRateFactor);
  param->rc.vbvBufferSize = kilobits(bitrate * kPeakRateFactor);
  if (x265_param_apply_profile(param, "main") < 0) {
    x265_param_free(param);
    return nullptr;
  }
  return param;
}

}  // namespace

std::shared_ptr<Encoder> Encoder::create(int fps, int bitrate) {
  return std::shared_ptr<Encoder>(new Encoder(fps, bitrate));
}

Encoder::Encoder(int fps, int bitrate) : fps_(fps), bitrate_(bitrate) {
  canSend = [] { return true; };
  onParameterSets = [](std::vector<std::string>) {};
  onFrame = [](bool, double, std::string) {};
}

Encoder::~Encoder() {
  closeSession();
}

std::optional<std::pair<Encoder::Frame, bool>> Encoder::admit(std::optional<Frame>& candidate) {
  if (inFlight_ || !candidate || !canSend()) return std::nullopt;
  inFlight_ = true;
  bool key = forceKey_;
  forceKey_ = false;
  Frame frame = std::move(*candidate);
  candidate.reset();
  return std::pair{std::move(frame), key};
}

void Encoder::submit(std::shared_ptr<const VideoPicture> picture, double time) {
  std::optional<std::pair<Frame, bool>> started;
  {
    std::lock_guard guard(lock_);
    Frame frame{std::move(picture), time};
    last_ = frame;
    ++submitted_;
    ++totalIn_;
    std::optional<Frame> candidate = frame;
    started = admit(candidate);
    if (!started) {
      if (waiting_) ++dropped_;
      waiting_ = std::move(frame);
    }
  }
  if (started) start(std::move(started->first), started->second);
}

void Encoder::pump() {
  std::optional<std::pair<Frame, bool>> started;
  {
    std::lock_guard guard(lock_);
    started = admit(waiting_);
  }
  if (started) start(std::move(started->first), started->second);
}

void Encoder::start(Frame frame, bool key) {
  queue_.post([weak = weak_from_this(), frame = std::move(frame), key] {
    if (auto self = weak.lock()) self->encode(frame, key);
  });
}

void Encoder::requestKeyframe() {
  std::optional<Frame> last;
  {
    std::lock_guard guard(lock_);
    forceKey_ = true;
    if (!inFlight_ && !waiting_) last = last_;
  }
  if (last) submit(last->picture, last->time);
}

// x265 can change its rate control in place (x265_encoder_reconfig), but refuses to whenever the
// new rate moves the stream to another HEVC level or tier, and still reports success;
// quality-ladder steps often cross a level. So a new rate takes a new encoder, made by the next
// frame, which starts with a key frame and its parameter sets. The capture asks for a key frame
// after every ladder step anyway.
void Encoder::setBitrate(int bitsPerSecond) {
  queue_.post([weak = weak_from_this(), bitsPerSecond] {
    auto self = weak.lock();
    if (!self || self->bitrate_ == bitsPerSecond) return;
    self->bitrate_ = bitsPerSecond;
    self->closeSession();
  });
}

Encoder::WindowCounts Encoder::takeWindowCounts() {
  std::lock_guard guard(lock_);
  WindowCounts counts{submitted_, dropped_};
  submitted_ = 0;
  dropped_ = 0;
  return counts;
}

void Encoder::closeSession() {
  if (session_) x265_encoder_close(session_);
  session_ = nullptr;
  x265_param_free(params_);
  params_ = nullptr;
  width_ = 0;
  height_ = 0;
  times_.clear();
}

bool Encoder::makeSession(int width, int height) {
  closeSession();
  width_ = width;
  height_ = height;
  params_ = make_params(width, height, fps_, bitrate_);
  if (params_) session_ = x265_encoder_open(params_);
  if (!session_) {
    closeSession();
    log("encoder create failed: x265 refused " + std::to_string(width) + "x" +
        std::to_string(height));
    return false;
  }
  log("encoder " + std::to_string(width) + "\u00d7" + std::to_string(height) + " HEVC " +
      std::to_string(bitrate_ / 1'000'000) + " Mbps " + std::to_string(fps_) + " fps");
  return true;
}

void Encoder::finishFrame() {
  {
    std::lock_guard guard(lock_);
    inFlight_ = false;
  }
  pump();
}

void Encoder::encode(const Frame& frame, bool key) {
  const VideoPicture& picture = *frame.picture;
  if (!session_ || picture.width != width_ || picture.height != height_) {
    if (!makeSession(picture.width, picture.height)) {
      finishFrame();
      return;
    }
    key = true;  // a new encoder starts with a key frame
  }

  x265_picture input;
  x265_picture_init(params_, &input);
  input.planes[0] = const_cast<uint8_t*>(picture.y());
  input.planes[1] = const_cast<uint8_t*>(picture.u());
  input.planes[2] = const_cast<uint8_t*>(picture.v());
  input.stride[0] = picture.lumaStride;
  input.stride[1] = picture.chromaStride;
  input.stride[2] = picture.chromaStride;
  input.sliceType = key ? X265_TYPE_IDR : X265_TYPE_AUTO;
  input.pts = nextPts_++;
  times_[input.pts] = frame.time;

  x265_nal* nals = nullptr;
  uint32_t count = 0;
  x265_picture output;
  x265_picture_init(params_, &output);
  int result = x265_encoder_encode(session_, &nals, &count, &input, &output);
  if (result < 0) {
    log("encode failed: " + std::to_string(result));
    times_.erase(input.pts);
    finishFrame();
    return;
  }
  if (result == 0 || count == 0) {
    // Nothing came out for this frame: it counts as dropped by the encoder.
    finishFrame();
    return;
  }

  double time = frame.time;
  if (auto found = times_.find(output.pts); found != times_.end()) time = found->second;
  times_.erase(times_.begin(), times_.upper_bound(output.pts));

  bool keyFrame = false;
  std::size_t size = 0;
  for (uint32_t i = 0; i < count; ++i) {
    keyFrame |= nals[i].type >= kFirstIrap && nals[i].type <= kLastIrap;
    size += nals[i].sizeBytes;
  }
  ++totalOut_;
  if (keyFrame) emitConfig();

  std::string units;
  units.reserve(size);
  for (uint32_t i = 0; i < count; ++i) {
    units.append(reinterpret_cast<const char*>(nals[i].payload), nals[i].sizeBytes);
  }
  onFrame(keyFrame, time, std::move(units));
  finishFrame();
}

// The parameter sets (VPS, SPS, PPS) before a key frame. All three are fetched before any is handed
// on: without one of them the phone could not decode the key frame, so none goes out and the next
// frame becomes a key frame again.
void Encoder::emitConfig() {
  x265_nal* nals = nullptr;
  uint32_t count = 0;
  std::vector<std::string> sets;
  if (x265_encoder_headers(session_, &nals, &count) >= 0) {
    for (int wanted : {kNalVps, kNalSps, kNalPps}) {
      for (uint32_t i = 0; i < count; ++i) {
        if (int(nals[i].type) != wanted || nals[i].sizeBytes <= kLengthPrefix) continue;
        sets.emplace_back(reinterpret_cast<const char*>(nals[i].payload) + kLengthPrefix,
                          nals[i].sizeBytes - kLengthPrefix);
        break;
      }
    }
  }
  if (sets.size() != 3) {
    log("encoder: parameter sets missing (" + std::to_string(sets.size()) +
        " of 3); sending no video config and asking for another key frame");
    std::lock_guard guard(lock_);
    forceKey_ = true;
    return;
  }
  onParameterSets(std::move(sets));
}

void Encoder::warmUp() {
  Runtime::detached([] {
    auto began = std::chrono::steady_clock::now();
    x265_param* param = make_params(640, 360, 60, 12'000'000);
    x265_encoder* encoder = param ? x265_encoder_open(param) : nullptr;
    x265_param_free(param);
    if (!encoder) return;
    x265_encoder_close(encoder);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    log("encoder warmed up in " + std::to_string(elapsed.count()) + " ms");
  });
}

}  // namespace tavlo
