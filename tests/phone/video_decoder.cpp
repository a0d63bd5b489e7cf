/*
 * Turns the phone's video messages into RGB pictures. The free functions check a payload's layout
 * and refuse it as a whole when a length doesn't fit. `VideoDecoder` keeps the parameter sets
 * given to `config` as Annex B bytes, and `frame` puts them ahead of the next sample and hands
 * both to `annexB`. There libavcodec decodes one packet and swscale converts the result to packed
 * RGB. The packet, the frame and the converter are reused between calls, so one decoder serves one
 * stream, in order.
 */
#include "tests/phone/video_decoder.h"

#include <bit>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace tavlo::phone {
namespace {

// The explicit length is needed: a view built from the literal alone would stop at its first NUL
// and be empty.
constexpr std::string_view kStartCode("\0\0\0\1", 4);

// Needs at least 4 bytes, which both callers check first. The cast to `uint8_t` keeps a byte such
// as 0xff from being sign-extended where `char` is signed. Bytes 00 00 01 02 give 1 * 256 + 2 =
// 258.
uint32_t read_u32(std::string_view bytes) {
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | uint8_t(bytes[std::size_t(i)]);
  return value;
}

}  // namespace

// Nine bytes is the smallest valid payload and gives empty `nals`. The time's bits are gathered
// big-endian and reinterpreted, not converted: 3f f8 and six zero bytes become 1.5. `nals` points
// into `payload`, which must outlive the sample.
std::optional<VideoSample> parseVideoSample(std::string_view payload) {
  if (payload.size() < 9 || uint8_t(payload[0]) > 1) return std::nullopt;
  uint64_t bits = 0;
  for (int i = 1; i <= 8; ++i) bits = bits << 8 | uint8_t(payload[std::size_t(i)]);
  return VideoSample{payload[0] == 1, std::bit_cast<double>(bits), payload.substr(9)};
}

std::optional<std::vector<std::string_view>> parseVideoConfig(std::string_view payload) {
  if (payload.empty()) return std::nullopt;
  std::size_t count = uint8_t(payload[0]);
  payload.remove_prefix(1);
  std::vector<std::string_view> sets;
  for (std::size_t i = 0; i < count; ++i) {
    if (payload.size() < 4) return std::nullopt;
    uint32_t length = read_u32(payload);
    payload.remove_prefix(4);
    // Compared after the prefix is removed, so `length` is held against the bytes really left and
    // no addition can overflow.
    if (length == 0 || payload.size() < length) return std::nullopt;
    sets.push_back(payload.substr(0, length));
    payload.remove_prefix(length);
  }
  // The count must account for the whole payload, so leftover bytes are refused. A count of 0 with
  // nothing after it gives an empty list.
  if (!payload.empty()) return std::nullopt;
  return sets;
}

// Each 4-byte length is replaced by a 4-byte start code, so the output is as long as the input: 00
// 00 00 02 61 62 becomes 00 00 00 01 61 62. Empty input gives an empty string, not a failure.
std::optional<std::string> lengthPrefixedToAnnexB(std::string_view nals) {
  std::string out;
  while (!nals.empty()) {
    if (nals.size() < 4) return std::nullopt;
    uint32_t length = read_u32(nals);
    nals.remove_prefix(4);
    if (length == 0 || nals.size() < length) return std::nullopt;
    out += kStartCode;
    out += nals.substr(0, length);
    nals.remove_prefix(length);
  }
  return out;
}

uint32_t DecodedPicture::rgbAt(int x, int y) const {
  // No range check: `x` and `y` must lie inside the picture. With a width of 4, pixel (1, 2)
  // starts at (2 * 4 + 1) * 3 = 27.
  std::size_t at = (std::size_t(y) * width + x) * 3;
  return uint32_t(rgb[at]) << 16 | uint32_t(rgb[at + 1]) << 8 | rgb[at + 2];
}

VideoDecoder::VideoDecoder() {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) return;
  context_ = avcodec_alloc_context3(codec);
  // One thread and low delay: each sample comes out as soon as it goes in, as on a phone.
  context_->thread_count = 1;
  context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Freeing also sets `context_` to null, the same state as when no decoder was found; `frame` and
  // `annexB` test for it and report the error.
  if (avcodec_open2(context_, codec, nullptr) < 0) avcodec_free_context(&context_);
  packet_ = av_packet_alloc();
  decoded_ = av_frame_alloc();
}

VideoDecoder::~VideoDecoder() {
  sws_freeContext(converter_);
  av_frame_free(&decoded_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
}

Result<void> VideoDecoder::config(std::string_view payload) {
  auto sets = parseVideoConfig(payload);
  // Returning before the clear keeps the sets of an earlier valid config when this one is
  // malformed.
  if (!sets) return Error{"malformed video config"};
  pendingSets_.clear();
  for (auto set : *sets) {
    pendingSets_ += kStartCode;
    pendingSets_ += set;
  }
  return {};
}

Result<std::optional<DecodedPicture>> VideoDecoder::frame(std::string_view payload) {
  if (!context_) return Error{"this FFmpeg has no HEVC decoder"};
  auto sample = parseVideoSample(payload);
  if (!sample) return Error{"malformed video frame"};
  auto units = lengthPrefixedToAnnexB(sample->nals);
  if (!units) return Error{"malformed NAL units"};
  // The sets go out once, with the first well-formed sample after `config`. A malformed sample has
  // returned by now and leaves them pending.
  std::string bytes = pendingSets_ + *units;
  pendingSets_.clear();
  return annexB(bytes, sample->time);
}

Result<std::optional<DecodedPicture>> VideoDecoder::annexB(std::string_view bytes, double time) {
  if (!context_) return Error{"this FFmpeg has no HEVC decoder"};
  // `av_new_packet` also allocates the zeroed padding that libavcodec's readers may touch beyond
  // the data, which is why the bytes are copied instead of pointed to.
  if (av_new_packet(packet_, int(bytes.size())) < 0) return Error{"out of memory"};
  std::memcpy(packet_->data, bytes.data(), bytes.size());
  int sent = avcodec_send_packet(context_, packet_);
  av_packet_unref(packet_);
  if (sent < 0) return Error{"the decoder refused the sample (" + std::to_string(sent) + ")"};
  int received = avcodec_receive_frame(context_, decoded_);
  // EAGAIN means the decoder wants more input first: a success without a picture.
  if (received == AVERROR(EAGAIN)) return std::optional<DecodedPicture>();
  if (received < 0) return Error{"the decoder failed (" + std::to_string(received) + ")"};

  DecodedPicture picture;
  picture.width = decoded_->width;
  picture.height = decoded_->height;
  picture.time = time;
  // swscale's vector code writes whole blocks past the last pixel: room for that at the end.
  constexpr std::size_t kSlack = 64;
  picture.rgb.resize(std::size_t(picture.width) * picture.height * 3 + kSlack);
  // The cached converter is kept while size and pixel format stay the same and replaced when the
  // stream changes them. Source and target sizes are equal, so only the pixel format changes.
  converter_ = sws_getCachedContext(converter_, picture.width, picture.height,
                                    AVPixelFormat(decoded_->format), picture.width, picture.height,
                                    AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (!converter_) return Error{"can't convert the decoded picture"};
  uint8_t* target[4] = {picture.rgb.data(), nullptr, nullptr, nullptr};
  // Rows follow each other without padding, as `rgbAt` expects.
  int stride[4] = {picture.width * 3, 0, 0, 0};
  sws_scale(converter_, decoded_->data, decoded_->linesize, 0, picture.height, target, stride);
  av_frame_unref(decoded_);
  return std::optional<DecodedPicture>(std::move(picture));
}

}  // namespace tavlo::phone
