// The system's sound on PulseAudio: one threaded main loop per capture, a context on the default
// server, and a record stream on "@DEFAULT_MONITOR@", the monitor source of the default sink.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/audio/audio.h"

namespace platform::audio {
namespace {

using tavlo::Error;
using tavlo::Result;

// PulseAudio hands over what it has in blocks of about this many frames (20 ms).
constexpr uint32_t kFragmentFrames = 960;
// Two floats of 4 bytes, so 8 bytes a frame.
constexpr std::size_t kFrameBytes = sizeof(float) * kChannels;

// A steady clock, so that setting the wall clock does not make the time stamps jump.
double monotonic_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Owns the loop, the context and the stream. open() and stop() run on the caller's thread and the
// callbacks on the loop's thread; the loop's lock guards what they share. The callbacks hold a
// plain pointer to this object, so it must not move while the loop runs.
class PulseCapture : public SoundCapture {
 public:
  PulseCapture(SampleSink sink, StopHandler on_stop)
      : sink_(std::move(sink)), on_stop_(std::move(on_stop)) {}
  // Also cleans up after an open() that failed halfway.
  ~PulseCapture() override { stop(); }

  // Blocks until the stream is ready or has failed. A failure leaves what was made so far in the
  // members for stop() to release, and gives the lock back first, because stop() cannot join the
  // loop's thread while it is held.
  Result<void> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return Error{"can't make the sound server's main loop"};
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Tavlo");
    if (!context_) return Error{"can't make a sound server context"};
    pa_context_set_state_callback(context_, &PulseCapture::signal, loop_);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return failure("can't reach the sound server");
    }
    // Taken before the thread starts, so that no state change can slip by between reading the
    // state and waiting for the next.
    pa_threaded_mainloop_lock(loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return Error{"can't start the sound server's main loop"};
    }
    running_ = true;
    for (;;) {
      auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop_);
        return failure("can't reach the sound server");
      }
      // Gives up the lock while it sleeps and holds it again on return. A wake-up says just that
      // something changed, so the state is read anew.
      pa_threaded_mainloop_wait(loop_);
    }
    pa_sample_spec format{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), uint8_t(kChannels)};
    stream_ = pa_stream_new(context_, "the Mac's sound", &format, nullptr);
    if (!stream_) {
      pa_threaded_mainloop_unlock(loop_);
      return failure("the sound server refused the stream");
    }
    pa_stream_set_state_callback(stream_, &PulseCapture::streamState, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::readable, this);
    pa_buffer_attr attributes{};
    // All ones leaves the maximum to the server.
    attributes.maxlength = uint32_t(-1);
    // 960 frames of 8 bytes: 7680 bytes.
    attributes.fragsize = uint32_t(kFragmentFrames * kFrameBytes);
    if (pa_stream_connect_record(stream_, "@DEFAULT_MONITOR@", &attributes,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
      pa_threaded_mainloop_unlock(loop_);
      return failure("the sound server refused the stream");
    }
    for (;;) {
      auto state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        pa_threaded_mainloop_unlock(loop_);
        return failure("the sound server refused the stream");
      }
      pa_threaded_mainloop_wait(loop_);
    }
    // From now on a lost stream is reported to the stop handler; before this it was open()'s own
    // failure. The sink may already be called before start() returns.
    opened_ = true;
    pa_threaded_mainloop_unlock(loop_);
    return {};
  }

  void stop() override {
    // A second call, such as the destructor's after an explicit stop(), finds no loop and does
    // nothing.
    if (!loop_) return;
    if (running_) {
      pa_threaded_mainloop_lock(loop_);
      // Set before the disconnect, whose state change would otherwise be reported as the server
      // ending the stream.
      stopped_ = true;
      if (stream_) pa_stream_disconnect(stream_);
      pa_threaded_mainloop_unlock(loop_);
      // Joins the loop's thread, so the lock must be free by now. This is why stop() may not be
      // called from a callback: the thread would wait for itself.
      pa_threaded_mainloop_stop(loop_);
      running_ = false;
    }
    if (stream_) pa_stream_unref(stream_);
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    pa_threaded_mainloop_free(loop_);
    stream_ = nullptr;
    context_ = nullptr;
    loop_ = nullptr;
  }

 private:
  // Needs a context, since the reason is read from it; open() calls it after the context has been
  // made.
  Error failure(const std::string& what) {
    return Error{what + " (" + pa_strerror(pa_context_errno(context_)) + ")"};
  }

  static void signal(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void streamState(pa_stream* stream, void* self_pointer) {
    auto* self = static_cast<PulseCapture*>(self_pointer);
    pa_threaded_mainloop_signal(self->loop_, 0);
    auto state = pa_stream_get_state(stream);
    // Setting stopped_ before the call keeps the handler to one call and also silences the sink.
    if (self->opened_ && !self->stopped_ && !PA_STREAM_IS_GOOD(state) && self->on_stop_) {
      self->stopped_ = true;
      self->on_stop_(Error{"the sound server ended the stream"});
    }
  }

  // On the main loop's thread, with its lock held.
  static void readable(pa_stream* stream, std::size_t, void* self_pointer) {
    auto* self = static_cast<PulseCapture*>(self_pointer);
    while (pa_stream_readable_size(stream) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream, &data, &bytes) < 0) return;
      // An empty buffer: there is no block to drop.
      if (bytes == 0) return;
      std::size_t frames = bytes / kFrameBytes;
      if (self->frames_ == 0 && !self->base_) {
        // The block has just ended, so its first frame lies one block length back. If 960 frames
        // arrive at 100.00 s, the base is 99.98 and the next block is stamped 100.00, however late
        // it is handed over.
        self->base_ = monotonic_seconds() - double(frames) / kRate;
      }
      double time = *self->base_ + double(self->frames_) / kRate;
      self->frames_ += frames;
      // A hole (no data) is a gap in the sound: it moves the clock on and delivers nothing.
      if (data && !self->stopped_) {
        self->sink_(static_cast<const float*>(data), frames, kChannels, time);
      }
      // Needed for holes as well: until it is dropped, the same block would be peeked again.
      pa_stream_drop(stream);
    }
  }

  SampleSink sink_;
  // May be empty, which is tested before the call; sink_ is called untested and must be set.
  StopHandler on_stop_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool running_ = false;
  bool opened_ = false;
  bool stopped_ = false;  // under the main loop's lock
  std::optional<double> base_;
  uint64_t frames_ = 0;
};

}  // namespace

Result<std::unique_ptr<SoundCapture>> SoundCapture::start(SampleSink sink, StopHandler on_stop) {
  auto capture = std::make_unique<PulseCapture>(std::move(sink), std::move(on_stop));
  // Returning here destroys the capture, which releases whatever open() had made.
  if (auto opened = capture->open(); !opened) return opened.error();
  return std::unique_ptr<SoundCapture>(std::move(capture));
}

}  // namespace platform::audio
