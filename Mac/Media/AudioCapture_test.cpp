/*
 * Drives the real encoder through a fake capture and checks the packets, their times and the
 * outcomes of `start`. `FakeSound` keeps the sink it is given when the capture opens, and
 * `deliver` calls it directly on the test's thread, so the fixture's vectors already hold the
 * resulting packets when `deliver` returns. `start` therefore has to reach the opener before a
 * test delivers sound.
 */
#include "Mac/Media/AudioCapture.h"

#include <opus/opus.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/encoding.h"

namespace tavlo {
namespace {

// A capture that delivers what the test hands it.
struct FakeSound {
  platform::audio::SampleSink sink;
  bool stopped = false;
  // Runs while the capture is being opened, before `open` returns.
  std::function<void()> whileOpening;
  std::optional<Error> refusal;

  AudioCapture::Opener opener() {
    return [this](platform::audio::SampleSink given, platform::audio::StopHandler)
               -> Result<std::unique_ptr<platform::audio::SoundCapture>> {
      // A refusal comes back before the sink is stored, so `sink` stays empty.
      if (refusal) return *refusal;
      sink = std::move(given);
      if (whileOpening) whileOpening();
      struct Capture : platform::audio::SoundCapture {
        explicit Capture(FakeSound& sound) : sound(sound) {}
        void stop() override { sound.stopped = true; }
        // Refers to the fake, which must outlive the capture: `stop` writes to it.
        FakeSound& sound;
      };
      return std::unique_ptr<platform::audio::SoundCapture>(std::make_unique<Capture>(*this));
    };
  }

  // `frames` stereo frames of a quiet tone at `time`.
  void deliver(std::size_t frames, double time, int channels = 2) {
    std::vector<float> samples(frames * channels);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = float(0.1 * std::sin(0.13 * i));
    sink(samples.data(), frames, channels, time);
  }
};

class AudioCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    audio_ = AudioCapture::create(sound_.opener());
    audio_->onFormat = [this](std::string format) { formats_.push_back(format); };
    audio_->onPacket = [this](std::string packet) { packets_.push_back(packet); };
  }

  // Declared before `audio_` and so destroyed after it: the destructor of `audio_` can still stop
  // a capture that refers to this fake.
  FakeSound sound_;
  std::shared_ptr<AudioCapture> audio_;
  std::vector<std::string> formats_;
  std::vector<std::string> packets_;
};

TEST_F(AudioCaptureTest, StartsWithTheFormatThenCutsTwentyMillisecondPacketsStampedByTheFirst) {
  ASSERT_TRUE(audio_->start());
  EXPECT_EQ(formats_, std::vector<std::string>{
                          R"({"codec":"opus","rate":48000.0,"channels":2,"frames":960})"});

  // 1,024 frames at 10.0 make one packet and leave 64; 1,024 more at 10.021 make one stamped
  // 10.02, not 10.021, and leave 128.
  sound_.deliver(1024, 10.0);
  ASSERT_EQ(packets_.size(), 1u);
  EXPECT_EQ(from_big_endian_double(packets_[0]), 10.0);
  sound_.deliver(1024, 10.021);
  ASSERT_EQ(packets_.size(), 2u);
  // The stamp is a sum, 10.0 + 0.02, so it is compared with a tolerance for rounding; the first
  // one is passed through unchanged and must match exactly.
  EXPECT_DOUBLE_EQ(from_big_endian_double(packets_[1]), 10.02);
  // 832 frames complete the third packet exactly.
  sound_.deliver(832, 10.05);
  ASSERT_EQ(packets_.size(), 3u);
  EXPECT_DOUBLE_EQ(from_big_endian_double(packets_[2]), 10.04);
  EXPECT_EQ(audio_->packets(), 3u);

  // Each packet is one Opus packet of 960 stereo frames.
  for (const auto& packet : packets_) {
    // The first 8 bytes are the time; the Opus packet follows.
    auto* data = reinterpret_cast<const unsigned char*>(packet.data() + 8);
    int length = int(packet.size() - 8);
    EXPECT_EQ(opus_packet_get_nb_samples(data, length, 48000), 960);
    EXPECT_EQ(opus_packet_get_nb_channels(data), 2);
  }
}

TEST_F(AudioCaptureTest, APacketStartsWithItsTimeAsABigEndianDouble) {
  ASSERT_TRUE(audio_->start());
  sound_.deliver(960, 1.5, 1);  // a mono block fills both channels
  ASSERT_EQ(packets_.size(), 1u);
  // 1.5 is 0x3FF8000000000000 as a double. The explicit length keeps the zero bytes, at which a
  // plain literal would end.
  EXPECT_EQ(packets_[0].substr(0, 8), std::string("\x3f\xf8\0\0\0\0\0\0", 8));
}

// The 500 frames stay buffered, below the 960 of a packet. The next 2,000 would complete two
// packets, but the sink, though still callable, drops them once the stopped flag is set.
TEST_F(AudioCaptureTest, NothingIsEncodedOnceStopped) {
  ASSERT_TRUE(audio_->start());
  sound_.deliver(500, 1.0);
  audio_->stop();
  EXPECT_TRUE(sound_.stopped);
  sound_.deliver(2000, 1.1);
  EXPECT_TRUE(packets_.empty());
  EXPECT_EQ(audio_->packets(), 0u);
}

TEST_F(AudioCaptureTest, AStopWhileStartingEndsTheCaptureAndSendsNoFormat) {
  // Runs inside `open_` on the same thread, so this would deadlock if `start` held its lock there.
  // `stop` finds no stored capture yet; `start` itself must end the new one when it sees the flag.
  sound_.whileOpening = [this] { audio_->stop(); };
  auto started = audio_->start();
  EXPECT_FALSE(started);
  EXPECT_TRUE(sound_.stopped);
  EXPECT_TRUE(formats_.empty());

  // Stopped before it began: nothing is opened at all.
  FakeSound other;
  auto early = AudioCapture::create(other.opener());
  early->stop();
  EXPECT_FALSE(early->start());
  // An empty sink shows that the opener never ran.
  EXPECT_FALSE(other.sink);
}

// The opener's error passes through `start` unchanged, and no format is announced.
TEST_F(AudioCaptureTest, ACaptureThatCannotOpenFailsTheStartWithItsReason) {
  sound_.refusal = Error{"can't reach the sound server (Connection refused)"};
  auto started = audio_->start();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message, "can't reach the sound server (Connection refused)");
  EXPECT_TRUE(formats_.empty());
}

}  // namespace
}  // namespace tavlo
