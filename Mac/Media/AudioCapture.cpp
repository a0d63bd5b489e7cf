/*
 * Turns sample blocks of varying length into fixed-size Opus packets. The sink passed to `open_`
 * locks the mutex and calls `append`, which splits the samples into two buffers of equal length;
 * `encode` reads the front 960 frames of both, and `append` then removes them. `start` holds the
 * lock while it makes the encoder and again while it stores the capture, but not while the capture
 * opens, so a stop can get in between.
 */
#include "Mac/Media/AudioCapture.h"

#include <opus/opus.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "common/encoding.h"

namespace tavlo {
namespace {

// Room for one packet: far above what 20 ms at 128 kbit/s takes.
constexpr int kMaxPacketBytes = 1500;
// 960 / 48,000 = 0.02 s. Without the cast the integer division would give 0 and the packet times
// would stand still.
constexpr double kPacketSeconds = double(AudioCapture::kFrames) / AudioCapture::kRate;

}  // namespace

// `make_shared` can't reach the private constructor, and `start` needs a shared owner for
// `weak_from_this`.
std::shared_ptr<AudioCapture> AudioCapture::create(Opener open) {
  return std::shared_ptr<AudioCapture>(new AudioCapture(std::move(open)));
}

AudioCapture::AudioCapture(Opener open) : open_(std::move(open)) {}

AudioCapture::~AudioCapture() {
  stop();
  if (encoder_) opus_encoder_destroy(encoder_);
}

std::string AudioCapture::formatDescription() {
  return nlohmann::ordered_json{
      {"codec", "opus"}, {"rate", double(kRate)}, {"channels", 2}, {"frames", kFrames}}
      .dump();
}

Result<void> AudioCapture::start() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return Error{"stopped before it started"};
    int status = OPUS_OK;
    encoder_ = opus_encoder_create(kRate, 2, OPUS_APPLICATION_AUDIO, &status);
    if (status != OPUS_OK || !encoder_) {
      encoder_ = nullptr;
      return Error{"No Opus encoder"};
    }
    opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kBitrate));
  }
  // This object owns the capture, so a strong pointer in the sink could form a cycle that keeps
  // both alive.
  std::weak_ptr<AudioCapture> weak = weak_from_this();
  auto capture = open_(
      [weak](const float* samples, std::size_t frames, int channels, double time) {
        auto self = weak.lock();
        if (!self) return;
        std::lock_guard lock(self->mutex_);
        if (!self->stopped_) self->append(samples, frames, channels, time);
      },
      [](const Error& error) { log("audio: capture stopped (" + error.message + ")"); });
  if (!capture) return capture.error();
  {
    // A stop that came while the capture was being opened ends it here.
    std::unique_lock lock(mutex_);
    if (stopped_) {
      lock.unlock();
      (*capture)->stop();
      return Error{"stopped before it started"};
    }
    capture_ = std::move(capture.value());
  }
  onFormat(formatDescription());
  log("audio: streaming the Mac's sound (Opus, 128 kbps)");
  return {};
}

void AudioCapture::stop() {
  std::unique_ptr<platform::audio::SoundCapture> capture;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    // The move leaves null behind, so a second stop finds nothing to end.
    capture = std::move(capture_);
  }
  // Outside the lock: the capture waits for a sink call in progress, which takes it.
  if (capture) capture->stop();
}

uint64_t AudioCapture::packets() const {
  std::lock_guard lock(mutex_);
  return packets_;
}

void AudioCapture::append(const float* samples, std::size_t frames, int channels, double time) {
  if (!samples || channels < 1) return;
  // Only an empty buffer takes the block's time; leftover frames keep the running time, so jitter
  // between blocks stays out of the stamps.
  if (left_.empty()) fifoTime_ = time;
  // A mono block fills both channels.
  int rightChannel = std::min(1, channels - 1);
  for (std::size_t i = 0; i < frames; ++i) {
    left_.push_back(samples[i * channels]);
    right_.push_back(samples[i * channels + rightChannel]);
  }
  // One block can complete several packets: 2,000 frames into an empty buffer make two and leave
  // 80.
  while (left_.size() >= std::size_t(kFrames)) {
    encode(fifoTime_);
    left_.erase(left_.begin(), left_.begin() + kFrames);
    right_.erase(right_.begin(), right_.begin() + kFrames);
    // Advances even when `encode` dropped the block, so later packets keep their true times.
    fifoTime_ += kPacketSeconds;
  }
}

void AudioCapture::encode(double time) {
  if (!encoder_) return;
  float interleaved[2 * kFrames];
  for (int i = 0; i < kFrames; ++i) {
    interleaved[2 * i] = left_[i];
    interleaved[2 * i + 1] = right_[i];
  }
  unsigned char packet[kMaxPacketBytes];
  int bytes = opus_encode_float(encoder_, interleaved, kFrames, packet, kMaxPacketBytes);
  // A block that fails to encode is dropped: the phone hears a 20 ms gap.
  if (bytes <= 0) return;
  packets_ += 1;
  onPacket(big_endian_double(time) + std::string(reinterpret_cast<const char*>(packet), bytes));
}

}  // namespace tavlo
