#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "common/result.h"

// Sound capture in place of the system's capture of its audio output: what the default output
// device plays, as 48 kHz stereo 32-bit float samples. Here through PulseAudio (or PipeWire's
// PulseAudio server): a record stream on the monitor of the default sink.
namespace platform::audio {

inline constexpr int kRate = 48'000;
inline constexpr int kChannels = 2;

// Receives `frames` frames of `channels` interleaved samples, at kRate, and the time of the
// first of them: seconds on the monotonic clock, counted from the first block by the number of
// frames captured since, so that the time stamps follow the capture's own clock.
using SampleSink =
    std::function<void(const float* samples, std::size_t frames, int channels, double time)>;
// Told once when the capture ends on its own (the sound server went away).
using StopHandler = std::function<void(const tavlo::Error& error)>;

// A running capture. Destroying it stops it.
class SoundCapture {
 public:
  virtual ~SoundCapture() = default;
  // Ends the capture. After it returns the sink and the stop handler are not called again. Must
  // not be called from the sink or the stop handler.
  virtual void stop() = 0;

  // Connects to the sound server and starts capturing; fails when the server cannot be reached
  // or refuses the stream. The sink is called on the capture's own thread.
  static tavlo::Result<std::unique_ptr<SoundCapture>> start(SampleSink sink, StopHandler on_stop);
};

}  // namespace platform::audio
