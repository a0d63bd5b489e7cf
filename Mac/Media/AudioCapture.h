#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mac/Media/StreamMedia.h"
#include "platform/audio/audio.h"

struct OpusEncoder;

namespace tavlo {

// The Mac's sound for a phone: captured as 48 kHz stereo float, cut into blocks of 960 frames
// (20 ms) and encoded into one Opus packet each at 128 kbit/s. Each packet goes out with the time
// of its first sample, as the capture's clock gives it: the time of the block that found the
// buffer empty, plus 20 ms for every packet cut since.
//
// Threads: samples arrive on the capture's thread; `mutex_` (the "audio-capture" queue) guards
// the buffer, the encoder and the stopped flag, and `onPacket` is called under it. `start` and
// `stop` may be called from any thread; a stop that comes while `start` is still working wins.
class AudioCapture : public StreamAudio, public std::enable_shared_from_this<AudioCapture> {
 public:
  using Opener = std::function<Result<std::unique_ptr<platform::audio::SoundCapture>>(
      platform::audio::SampleSink, platform::audio::StopHandler)>;

  static constexpr int kRate = 48'000;
  static constexpr int kFrames = 960;
  static constexpr int kBitrate = 128'000;

  // Captures through `open`; by default the system's sound.
  static std::shared_ptr<AudioCapture> create(Opener open = platform::audio::SoundCapture::start);
  ~AudioCapture() override;

  Result<void> start() override;
  void stop() override;
  uint64_t packets() const override;

  // The format description sent once per start: {"codec", "rate", "channels", "frames"}.
  static std::string formatDescription();

 private:
  explicit AudioCapture(Opener open);

  // Under `mutex_`.
  void append(const float* samples, std::size_t frames, int channels, double time);
  void encode(double time);

  const Opener open_;
  mutable std::mutex mutex_;
  bool stopped_ = false;
  OpusEncoder* encoder_ = nullptr;
  std::unique_ptr<platform::audio::SoundCapture> capture_;
  std::vector<float> left_;
  std::vector<float> right_;
  double fifoTime_ = 0;
  uint64_t packets_ = 0;
};

}  // namespace tavlo
