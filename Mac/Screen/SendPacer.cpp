/*
 * Keeps a running count of pending bytes and a queue of probe send times, and answers from them
 * whether more may be sent. `added` and `written` need matching amounts, or the count drifts away
 * from what is really pending. Probes enter through `probeSent` and leave through `echoed`, which
 * also stores the round trip that `canSend` reads.
 */
#include "Mac/Screen/SendPacer.h"

namespace tavlo {
namespace {

// An echo carries the probe's time through a double's 8 bytes unchanged; the tolerance only
// absorbs the conversions on our side.
constexpr double kProbeTolerance = 0.000001;

}  // namespace

void SendPacer::added(int64_t bytes) {
  std::lock_guard lock(mutex_);
  pending_ += bytes;
}

void SendPacer::written(int64_t bytes) {
  std::lock_guard lock(mutex_);
  pending_ -= bytes;
}

int64_t SendPacer::pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

bool SendPacer::canSend(bool probes, double now) const {
  std::lock_guard lock(mutex_);
  if (!probes) return pending_ < kVideoLimit;
  // The front is the oldest probe as long as they are recorded in send order. A probe sent at 0
  // holds video from 0.35 on, before any echo has updated `lastRTT_`.
  bool caughtUp = unanswered_.empty() || now - unanswered_.front() < kRoundTripLimit;
  return caughtUp && pending_ < kVideoLimit && lastRTT_ < kRoundTripLimit;
}

bool SendPacer::audioMaySend() const {
  std::lock_guard lock(mutex_);
  return pending_ <= kAudioLimit;
}

void SendPacer::probeSent(double sentAt) {
  std::lock_guard lock(mutex_);
  unanswered_.push_back(sentAt);
}

double SendPacer::echoed(double sentAt, double now) {
  double rtt = now - sentAt;
  // The negated test also turns a NaN difference into 0, which `rtt < 0` would let through.
  if (!(rtt > 0)) rtt = 0;
  std::lock_guard lock(mutex_);
  lastRTT_ = rtt;
  std::erase_if(unanswered_, [&](double probe) { return probe <= sentAt + kProbeTolerance; });
  return rtt;
}

double SendPacer::behind(double now) const {
  std::lock_guard lock(mutex_);
  return unanswered_.empty() ? 0 : now - unanswered_.front();
}

double SendPacer::lastRTT() const {
  std::lock_guard lock(mutex_);
  return lastRTT_;
}

std::size_t SendPacer::unanswered() const {
  std::lock_guard lock(mutex_);
  return unanswered_.size();
}

}  // namespace tavlo
