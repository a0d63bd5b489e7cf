// The phone hears the Mac through the real daemon's /ws/screen bridge and the real app: a 1 kHz
// tone played into a PulseAudio server of the test's own reaches the phone's control session as
// Opus packets 20 ms apart, which decode back to that tone.

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/real_mac.h"
#include "tests/phone/stream_client.h"
#include "tests/phone/ws_client.h"
#include "tests/services/pulse.h"
#include "tests/support/programs.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using phone::StreamClient;
using phone::WsClient;

enum : uint8_t {
  kOpen = 10,
  kAudioPacket = 22,
  kAudioFormat = 23,
  kAudio = 24,
};

constexpr int kRate = 48'000;
constexpr int kPacketsHeard = 50;  // one second

double timeOf(const std::string& packet) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | uint8_t(packet[i]);
  double time = 0;
  std::memcpy(&time, &bits, sizeof time);
  return time;
}

// The strength of `hertz` in `samples`, relative to the signal's own power (Goertzel): near 1 for a
// pure tone of that pitch, near 0 for silence or another pitch.
double toneShare(const std::vector<float>& samples, double hertz) {
  double coefficient = 2 * std::cos(2 * M_PI * hertz / kRate);
  double s1 = 0, s2 = 0, power = 0;
  for (float x : samples) {
    double s0 = x + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
    power += double(x) * x;
  }
  double tone = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
  if (power <= 0) return 0;
  return 2 * tone / (samples.size() * power);
}

TEST(AudioThroughTheDaemon, AControlSessionHearsATonePlayedOnTheMacAsOpusPackets) {
  test_services::PrivatePulse pulse;
  ASSERT_TRUE(pulse.start());
  ASSERT_TRUE(pulse.play_tone(1000));

  RealMac mac(testing::EnvChanges{{"PULSE_SERVER", pulse.server()}});
  ASSERT_TRUE(mac.ready());
  ASSERT_TRUE(testing::wait_for_port(loopback::kStreamPort)) << mac.app().err();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_elevated(mac, *phone);

  WsClient::Options options;
  options.pin = mac.pin();
  options.headers = paired.headers();
  auto socket = WsClient::connect(loopback::kDefaultPhonePort, "/ws/screen", options);
  ASSERT_TRUE(socket) << socket.error().message;
  auto control = StreamClient::over(std::move(*socket));
  ASSERT_TRUE(control->sendJson(kOpen, {{"control", true}}));
  ASSERT_TRUE(control->sendJson(kAudio, {{"on", true}}));

  auto format = control->next(kAudioFormat, std::chrono::seconds(20));
  ASSERT_TRUE(format) << mac.app().err();
  EXPECT_EQ(json::parse(format->payload, nullptr, false),
            json::parse(R"({"codec": "opus", "rate": 48000.0, "channels": 2, "frames": 960})"));

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(kRate, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<float> left;
  std::vector<double> times;
  for (int i = 0; i < kPacketsHeard; ++i) {
    auto packet = control->next(kAudioPacket, std::chrono::seconds(10));
    ASSERT_TRUE(packet) << "packet " << i << "\n" << mac.app().err();
    ASSERT_GT(packet->payload.size(), 8u);
    times.push_back(timeOf(packet->payload));
    std::vector<float> pcm(2 * 960);
    int frames = opus_decode_float(
        decoder, reinterpret_cast<const unsigned char*>(packet->payload.data() + 8),
        int(packet->payload.size() - 8), pcm.data(), 960, 0);
    ASSERT_EQ(frames, 960);
    for (int f = 0; f < frames; ++f) left.push_back(pcm[2 * f]);
  }
  opus_decoder_destroy(decoder);

  // Each packet carries the next 20 ms of the capture's clock.
  for (std::size_t i = 1; i < times.size(); ++i) {
    EXPECT_NEAR(times[i] - times[i - 1], 0.02, 1e-6) << "packet " << i;
  }
  // After the decoder's first packets, the sound is the tone.
  std::vector<float> settled(left.begin() + 10 * 960, left.end());
  EXPECT_GT(toneShare(settled, 1000), 0.9);
  EXPECT_LT(toneShare(settled, 1500), 0.05);

  ASSERT_TRUE(control->sendJson(kAudio, {{"on", false}}));
  EXPECT_TRUE(testing::eventually([&] {
    return mac.app().err().find("audio: stopped after") != std::string::npos;
  })) << mac.app().err();
}

}  // namespace
}  // namespace tavlo::e2e
