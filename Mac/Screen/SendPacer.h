#pragma once

#include <cstdint>
#include <deque>
#include <mutex>

namespace tavlo {

// The sending side of one stream session: bytes handed to the connection and not yet written,
// the probes not yet echoed and the last round-trip time. From them it decides whether a new
// video frame may start and whether a sound packet may go out.
// Thread-safe: every member takes `mutex_` for a few instructions. The encoder calls `canSend`
// while holding its own lock, so `mutex_` is always taken last.
class SendPacer {
 public:
  // A new video frame may start only below this many pending bytes.
  static constexpr int64_t kVideoLimit = 400'000;
  // A sound packet is dropped above this many pending bytes.
  static constexpr int64_t kAudioLimit = 48'000;
  // With probes on, a frame waits while the round trip, or the oldest unanswered probe, is older.
  static constexpr double kRoundTripLimit = 0.35;

  void added(int64_t bytes);
  void written(int64_t bytes);
  int64_t pending() const;

  // `probes`: the phone asked to pace the video by its probes. `now`: Unix time in seconds.
  bool canSend(bool probes, double now) const;
  bool audioMaySend() const;

  // A probe sent at Unix time `sentAt` that the phone is expected to echo.
  void probeSent(double sentAt);
  // The echo of the probe sent at `sentAt`, received at `now`: the round-trip time (0 when the
  // echo claims a future time). It answers that probe and every older one.
  double echoed(double sentAt, double now);
  // Seconds since the oldest unanswered probe; 0 when every probe was answered.
  double behind(double now) const;
  double lastRTT() const;
  std::size_t unanswered() const;

 private:
  mutable std::mutex mutex_;
  int64_t pending_ = 0;
  double lastRTT_ = 0;
  std::deque<double> unanswered_;
};

}  // namespace tavlo
