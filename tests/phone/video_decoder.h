#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct AVCodecContext;
struct AVPacket;
struct AVFrame;
struct SwsContext;

namespace tavlo::phone {

// A stream's type-2 payload: key byte, presentation time (big-endian double), HEVC sample.
struct VideoSample {
  bool key = false;
  double time = 0;
  std::string_view nals;  // length-prefixed NAL units
};
std::optional<VideoSample> parseVideoSample(std::string_view payload);

// The parameter sets of a type-1 payload (count byte, then 4-byte length + bytes per set).
std::optional<std::vector<std::string_view>> parseVideoConfig(std::string_view payload);

// Length-prefixed NAL units (4-byte big-endian lengths) as an Annex B byte stream.
std::optional<std::string> lengthPrefixedToAnnexB(std::string_view nals);

// One decoded picture as 8-bit RGB, row by row.
struct DecodedPicture {
  int width = 0;
  int height = 0;
  double time = 0;
  std::vector<uint8_t> rgb;

  uint32_t rgbAt(int x, int y) const;  // 0xRRGGBB
};

// What a phone does with the video messages: parameter sets from type 1, samples from type 2,
// decoded by libavcodec's HEVC decoder without delay.
class VideoDecoder {
 public:
  VideoDecoder();
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  // A type-1 payload: its sets go to the decoder ahead of the next sample.
  Result<void> config(std::string_view payload);
  // A type-2 payload: the picture it decodes to (nothing when the decoder gives none yet).
  Result<std::optional<DecodedPicture>> frame(std::string_view payload);
  // One access unit as an Annex B byte stream, parameter sets included where it needs them.
  Result<std::optional<DecodedPicture>> annexB(std::string_view bytes, double time);

 private:
  AVCodecContext* context_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* decoded_ = nullptr;
  SwsContext* converter_ = nullptr;
  std::string pendingSets_;
};

}  // namespace tavlo::phone
