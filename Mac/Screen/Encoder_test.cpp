#include "Mac/Screen/Encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>

#include "Mac/Screen/StreamProtocol.h"
#include "common/frame.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/video_decoder.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::capture::testing::kQuadrants;
using platform::capture::testing::kStripes;
using platform::capture::testing::Pattern;
using platform::capture::testing::shows;

std::shared_ptr<const VideoPicture> paint(const Pattern& pattern, int width, int height) {
  auto picture = platform::capture::testing::paintedPicture(pattern, width, height);
  EXPECT_TRUE(picture);
  return picture;
}

std::shared_ptr<const VideoPicture> noise(int width, int height, std::mt19937& random) {
  auto picture = std::make_shared<VideoPicture>(width, height);
  for (auto& byte : picture->planes) byte = uint8_t(random());
  return picture;
}

// The encoder's framed messages, in order, for the test thread to wait on.
struct Outputs {
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Frame> frames;

  std::function<void(std::string)> sink() {
    return [this](std::string bytes) {
      FrameReader reader(1 << 24);
      reader.append(bytes);
      Frame frame;
      EXPECT_EQ(reader.next(frame), FrameReader::Status::kFrame);
      EXPECT_EQ(reader.buffered(), 0u);
      std::lock_guard lock(mutex);
      frames.push_back(std::move(frame));
      arrived.notify_all();
    };
  }
  // Waits until `count` messages of type 2 have come; all messages so far.
  std::vector<Frame> waitFrames(std::size_t count, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, limit, [&] {
      return std::size_t(std::count_if(frames.begin(), frames.end(),
                                       [](const Frame& f) { return f.type == 2; })) >= count;
    });
    return frames;
  }
};

int nalType(std::string_view nal) {
  return (uint8_t(nal[0]) >> 1) & 0x3f;
}

// Decodes messages in order as the phone does; the decoded pictures.
std::vector<phone::DecodedPicture> decodeAll(const std::vector<Frame>& frames) {
  phone::VideoDecoder decoder;
  std::vector<phone::DecodedPicture> pictures;
  for (const auto& frame : frames) {
    if (frame.type == 1) {
      EXPECT_TRUE(decoder.config(frame.payload));
    } else if (frame.type == 2) {
      auto decoded = decoder.frame(frame.payload);
      EXPECT_TRUE(decoded) << decoded.error().message;
      if (decoded && *decoded) pictures.push_back(std::move(**decoded));
    }
  }
  return pictures;
}

TEST(EncoderTest, KeyFrameComesWithItsParameterSetsAndDecodesToThePicture) {
  auto encoder = Encoder::create(30, 4'000'000);
  Outputs outputs;
  stream::frameVideo(*encoder, outputs.sink());
  encoder->submit(paint(kQuadrants, 320, 240), 1.5);
  auto frames = outputs.waitFrames(1);
  ASSERT_EQ(frames.size(), 2u);

  ASSERT_EQ(frames[0].type, 1);
  auto sets = phone::parseVideoConfig(frames[0].payload);
  ASSERT_TRUE(sets);
  ASSERT_EQ(sets->size(), 3u);
  EXPECT_EQ(nalType((*sets)[0]), 32);  // VPS
  EXPECT_EQ(nalType((*sets)[1]), 33);  // SPS
  EXPECT_EQ(nalType((*sets)[2]), 34);  // PPS

  ASSERT_EQ(frames[1].type, 2);
  EXPECT_EQ(frames[1].payload.substr(0, 9), std::string("\x01\x3f\xf8\0\0\0\0\0\0", 9));
  auto sample = phone::parseVideoSample(frames[1].payload);
  ASSERT_TRUE(sample);
  // Length-prefixed NAL units filling the sample exactly, the picture an IDR.
  ASSERT_TRUE(phone::lengthPrefixedToAnnexB(sample->nals));
  EXPECT_THAT(nalType(sample->nals.substr(4)), ::testing::AnyOf(19, 20));

  auto pictures = decodeAll(frames);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].width, 320);
  EXPECT_EQ(pictures[0].height, 240);
  EXPECT_TRUE(shows(pictures[0], kQuadrants));
  EXPECT_EQ(encoder->totalIn(), 1u);
  EXPECT_EQ(encoder->totalOut(), 1u);
}

TEST(EncoderTest, EveryKeyFrameIsPrecededByTheParameterSets) {
  auto encoder = Encoder::create(30, 4'000'000);
  Outputs outputs;
  stream::frameVideo(*encoder, outputs.sink());
  encoder->submit(paint(kQuadrants, 320, 240), 1);
  outputs.waitFrames(1);
  encoder->submit(paint(kStripes, 320, 240), 2);
  outputs.waitFrames(2);
  // Idle with nothing waiting: the last picture goes out again, as a key frame. (The encoder turns
  // idle just after its output; a request while it is busy only marks the next frame, so ask
  // until the picture comes.)
  for (int attempt = 0; attempt < 100 && outputs.waitFrames(3, 50ms).size() < 5; ++attempt) {
    encoder->requestKeyframe();
  }
  // Two pixels wider: a new encoder, which starts with a key frame.
  encoder->submit(paint(kQuadrants, 322, 240), 4);
  auto frames = outputs.waitFrames(4);

  std::string types;
  for (const auto& frame : frames) {
    types += std::to_string(frame.type);
    if (frame.type == 2) types += frame.payload[0] == 1 ? "k" : "p";
  }
  EXPECT_EQ(types, "12k2p12k12k");
  EXPECT_EQ(encoder->totalIn(), 4u);

  auto pictures = decodeAll(frames);
  ASSERT_EQ(pictures.size(), 4u);
  EXPECT_TRUE(shows(pictures[1], kStripes));
  EXPECT_TRUE(shows(pictures[2], kStripes));
  EXPECT_EQ(pictures[2].time, 2);
  EXPECT_EQ(pictures[3].width, 322);
  EXPECT_TRUE(shows(pictures[3], kQuadrants));
}

TEST(EncoderTest, KeepsOneFrameInFlightAndOnlyTheNewestWaiting) {
  auto encoder = Encoder::create(30, 4'000'000);
  Outputs outputs;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sink = outputs.sink();
  // The first frame stays in flight until the test lets its output through.
  stream::frameVideo(*encoder, [&, released](std::string bytes) {
    released.wait();
    sink(std::move(bytes));
  });
  auto picture = paint(kQuadrants, 160, 120);
  for (double time : {1.0, 2.0, 3.0, 4.0}) encoder->submit(picture, time);
  auto counts = encoder->takeWindowCounts();
  EXPECT_EQ(counts.submitted, 4);
  EXPECT_EQ(counts.dropped, 2);
  EXPECT_EQ(encoder->takeWindowCounts().submitted, 0);  // taking zeroes them
  release.set_value();

  auto frames = outputs.waitFrames(2);
  std::vector<double> times;
  for (const auto& frame : frames) {
    if (frame.type == 2) times.push_back(phone::parseVideoSample(frame.payload)->time);
  }
  EXPECT_EQ(times, (std::vector<double>{1, 4}));

  // A full connection holds the next frame back until a pump finds room.
  std::atomic<bool> room{false};
  encoder->canSend = [&] { return room.load(); };
  encoder->submit(picture, 5);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(outputs.waitFrames(0).size(), frames.size());
  room = true;
  encoder->pump();
  frames = outputs.waitFrames(3);
  EXPECT_EQ(phone::parseVideoSample(frames.back().payload)->time, 5);
  EXPECT_EQ(encoder->totalIn(), 5u);
  EXPECT_EQ(encoder->totalOut(), 3u);
}

TEST(EncoderTest, KeyframeRequestBeforeAnyFrameOnlyMarksTheFirst) {
  auto encoder = Encoder::create(30, 4'000'000);
  Outputs outputs;
  stream::frameVideo(*encoder, outputs.sink());
  encoder->requestKeyframe();
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(outputs.waitFrames(0).empty());
  EXPECT_EQ(encoder->totalIn(), 0u);
}

TEST(EncoderTest, BitrateChangeChangesTheOutputSize) {
  auto encoder = Encoder::create(30, 20'000'000);
  Outputs outputs;
  stream::frameVideo(*encoder, outputs.sink());
  std::mt19937 random(7);
  auto averageOfLast = [&](std::size_t from, std::size_t count) {
    auto frames = outputs.waitFrames(from + count);
    std::size_t total = 0, seen = 0, index = 0;
    for (const auto& frame : frames) {
      if (frame.type != 2) continue;
      if (index >= from + count / 2 && index < from + count) {
        total += frame.payload.size();
        ++seen;
      }
      ++index;
    }
    return seen ? total / seen : 0;
  };
  // One frame at a time, so none is dropped: noise that no rate can encode losslessly.
  constexpr std::size_t kPhase = 30;
  for (std::size_t i = 0; i < kPhase; ++i) {
    encoder->submit(noise(640, 360, random), double(i) / 30);
    outputs.waitFrames(i + 1);
  }
  std::size_t fast = averageOfLast(0, kPhase);
  encoder->setBitrate(1'000'000);
  for (std::size_t i = kPhase; i < 2 * kPhase; ++i) {
    encoder->submit(noise(640, 360, random), double(i) / 30);
    outputs.waitFrames(i + 1);
  }
  std::size_t slow = averageOfLast(kPhase, kPhase);
  // 20 Mbit/s at 30 fps is about 83 kB a frame, 1 Mbit/s about 4 kB.
  EXPECT_GT(fast, 40'000u);
  EXPECT_LT(slow * 5, fast) << "fast " << fast << " slow " << slow;

  // The stream stays decodable across the change: the new rate starts with a key frame.
  auto frames = outputs.waitFrames(2 * kPhase);
  auto changed = std::find_if(frames.begin(), frames.end(), [&](const Frame& f) {
    return f.type == 2 && phone::parseVideoSample(f.payload)->time == double(kPhase) / 30;
  });
  ASSERT_NE(changed, frames.end());
  EXPECT_EQ(changed->payload[0], 1);
  EXPECT_EQ(std::prev(changed)->type, 1);
  EXPECT_EQ(decodeAll(frames).size(), 2 * kPhase);
}

}  // namespace
}  // namespace tavlo
