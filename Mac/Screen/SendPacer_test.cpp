/*
 * Checks the pacer's limits at their exact edges and how echoes clear probes. Times are passed in
 * as plain numbers, so no result depends on a clock.
 */
#include "Mac/Screen/SendPacer.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

// Small times keep the boundaries exact in binary floating point.
constexpr double kNow = 0;

TEST(SendPacer, VideoWaitsAtTheByteLimit) {
  SendPacer pacer;
  pacer.added(399'999);
  // One byte below the limit still passes. The next byte reaches 400,000 and blocks video with or
  // without probes, because the comparison is strict.
  EXPECT_TRUE(pacer.canSend(false, kNow));
  EXPECT_TRUE(pacer.canSend(true, kNow));
  pacer.added(1);
  EXPECT_FALSE(pacer.canSend(false, kNow));
  EXPECT_FALSE(pacer.canSend(true, kNow));
  pacer.written(1);
  EXPECT_TRUE(pacer.canSend(false, kNow));
  EXPECT_EQ(pacer.pending(), 399'999);
}

TEST(SendPacer, SoundDropsAboveItsLimit) {
  SendPacer pacer;
  // Unlike video, sound may still go out at exactly its limit.
  pacer.added(48'000);
  EXPECT_TRUE(pacer.audioMaySend());
  pacer.added(1);
  EXPECT_FALSE(pacer.audioMaySend());
}

TEST(SendPacer, ProbesHoldVideoWhileTheRoundTripIsSlow) {
  SendPacer pacer;
  pacer.probeSent(kNow);
  EXPECT_TRUE(pacer.canSend(true, kNow + 0.349));
  // The probe's age has reached the limit although no echo has set a round trip yet.
  EXPECT_FALSE(pacer.canSend(true, kNow + 0.35));
  // Without probe pacing only the bytes count.
  EXPECT_TRUE(pacer.canSend(false, kNow + 10));

  // Answered, but slow: the round trip itself holds the video.
  EXPECT_DOUBLE_EQ(pacer.echoed(kNow, kNow + 0.35), 0.35);
  EXPECT_EQ(pacer.unanswered(), 0u);
  EXPECT_FALSE(pacer.canSend(true, kNow + 0.4));
  // No probe was recorded for this time, but its echo still replaces the stored round trip with
  // about 0.1, which lets video through again.
  pacer.echoed(kNow + 1, kNow + 1.1);
  EXPECT_TRUE(pacer.canSend(true, kNow + 1.2));
}

TEST(SendPacer, AnEchoAnswersItsProbeAndEveryOlderOne) {
  SendPacer pacer;
  pacer.probeSent(kNow);
  pacer.probeSent(kNow + 0.5);
  pacer.probeSent(kNow + 1.0);
  EXPECT_DOUBLE_EQ(pacer.behind(kNow + 1.2), 1.2);
  // Clears the probes at 0 and 0.5 and leaves the one at 1.0, which is then about 0.2 old.
  pacer.echoed(kNow + 0.5, kNow + 1.2);
  EXPECT_EQ(pacer.unanswered(), 1u);
  EXPECT_NEAR(pacer.behind(kNow + 1.2), 0.2, 1e-9);
  pacer.echoed(kNow + 1.0, kNow + 1.2);
  EXPECT_EQ(pacer.behind(kNow + 5), 0);
}

TEST(SendPacer, AnEchoFromTheFutureIsAZeroRoundTrip) {
  SendPacer pacer;
  // The raw difference is -3.
  EXPECT_EQ(pacer.echoed(kNow + 3, kNow), 0);
  EXPECT_EQ(pacer.lastRTT(), 0);
}

}  // namespace
}  // namespace tavlo
