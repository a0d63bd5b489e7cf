// A phone client written from docs/stream.md alone must decode the Mac's video. This test reads
// the frame layouts from the doc's tables (offset, width and name of each field) and decodes the
// real encoder's messages with nothing else, so a doc that drifts from the wire fails here.

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "Mac/Screen/Encoder.h"
#include "Mac/Screen/StreamProtocol.h"
#include "platform/capture/testing/xvfb.h"
#include "tests/phone/video_decoder.h"
#include "tests/support/docs.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using platform::capture::testing::kQuadrants;
using platform::capture::testing::shows;

// A field of a layout table: where it starts, and its width in bytes or the name of the field
// that holds its width ("rest": to the end).
struct Field {
  std::size_t offset = 0;
  std::string width;
};

// The layout table under `heading` in docs/stream.md, by field name.
std::map<std::string, Field> layout(std::string_view heading) {
  std::map<std::string, Field> fields;
  for (const auto& row : testing::docTable("stream.md", heading)) {
    EXPECT_EQ(row.size(), 3u) << heading;
    if (row.size() != 3) continue;
    fields[row[2]] = Field{std::stoul(row[0]), row[1]};
  }
  EXPECT_FALSE(fields.empty()) << "no layout table under \"" << heading << "\" in docs/stream.md";
  return fields;
}

// Reads a field as the doc describes it: its offset from `base`, its width in bytes.
class Reader {
 public:
  explicit Reader(std::map<std::string, Field> fields) : fields_(std::move(fields)) {}

  const Field& field(const std::string& name) const {
    static const Field kMissing{};
    auto found = fields_.find(name);
    EXPECT_NE(found, fields_.end()) << "the doc's table has no \"" << name << "\"";
    return found == fields_.end() ? kMissing : found->second;
  }

  // A big-endian unsigned number of the field's fixed width.
  uint64_t number(std::string_view bytes, const std::string& name) const {
    const Field& f = field(name);
    std::size_t width = std::stoul(f.width.empty() ? "0" : f.width);
    EXPECT_LE(f.offset + width, bytes.size()) << name;
    uint64_t value = 0;
    for (std::size_t i = 0; i < width && f.offset + i < bytes.size(); ++i)
      value = value << 8 | uint8_t(bytes[f.offset + i]);
    return value;
  }

  std::size_t offset(const std::string& name) const { return field(name).offset; }

 private:
  std::map<std::string, Field> fields_;
};

// The encoder's output exactly as the stream server puts it on the wire: whole framed messages.
struct Wire {
  std::mutex mutex;
  std::condition_variable arrived;
  std::string bytes;
  int messages = 0;

  void add(std::string message) {
    std::lock_guard lock(mutex);
    bytes += message;
    ++messages;
    arrived.notify_all();
  }
  std::string waitFor(int count) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, 20s, [&] { return messages >= count; });
    return bytes;
  }
};

TEST(StreamDocs, VideoDecodesWithOnlyTheDocumentedLayout) {
  Reader frame(layout("Frames"));
  Reader config(layout("Type 1, video config"));
  Reader video(layout("Type 2, video frame"));
  Reader nal(layout("NAL units of a sample"));
  if (::testing::Test::HasFailure()) return;

  // Three pictures, the first a key frame: a type 1 and three type 2 on the wire.
  auto encoder = Encoder::create(30, 4'000'000);
  Wire wire;
  stream::frameVideo(*encoder, [&wire](std::string message) { wire.add(std::move(message)); });
  const double times[] = {1.5, 1.6, 1.7};
  int sent = 0;
  for (double time : times) {
    encoder->submit(platform::capture::testing::paintedPicture(kQuadrants, 320, 240), time);
    // One picture at a time, so that none is dropped while the encoder is busy.
    wire.waitFor(++sent + 1);
  }
  std::string stream = wire.waitFor(4);

  const std::string kStartCode("\0\0\0\1", 4);
  phone::VideoDecoder decoder;
  std::string sets;
  std::vector<phone::DecodedPicture> pictures;
  std::vector<bool> keys;
  std::string_view rest = stream;
  while (!rest.empty()) {
    uint64_t type = frame.number(rest, "type");
    uint64_t length = frame.number(rest, "length");
    std::size_t start = frame.offset("payload");
    ASSERT_LE(start + length, rest.size()) << "a frame runs past the stream";
    std::string_view payload = rest.substr(start, length);
    rest.remove_prefix(start + length);

    if (type == 1) {
      uint64_t count = config.number(payload, "count");
      ASSERT_EQ(count, 3u) << "VPS, SPS and PPS";
      std::string_view set = payload;
      sets.clear();
      for (uint64_t i = 0; i < count; ++i) {
        uint64_t size = config.number(set, "set length");
        std::size_t at = config.offset("set");
        ASSERT_LE(at + size, set.size());
        sets += kStartCode;
        sets += set.substr(at, size);
        // Each further set follows the one before in the same way.
        set.remove_prefix(at + size - config.offset("set length"));
      }
      EXPECT_EQ(set.size(), config.offset("set length")) << "bytes left after the last set";
    } else if (type == 2) {
      keys.push_back(video.number(payload, "key") == 1);
      double time = std::bit_cast<double>(video.number(payload, "time"));
      std::string_view sample = payload.substr(video.offset("sample"));
      std::string units = keys.back() ? sets : std::string();
      while (!sample.empty()) {
        uint64_t size = nal.number(sample, "NAL length");
        std::size_t at = nal.offset("NAL unit");
        ASSERT_LE(at + size, sample.size());
        units += kStartCode;
        units += sample.substr(at, size);
        sample.remove_prefix(at + size);
      }
      auto decoded = decoder.annexB(units, time);
      ASSERT_TRUE(decoded) << decoded.error().message;
      if (*decoded) pictures.push_back(std::move(**decoded));
    } else {
      ADD_FAILURE() << "the encoder sent type " << type;
    }
  }

  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false}));
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i].width, 320);
    EXPECT_EQ(pictures[i].height, 240);
    EXPECT_DOUBLE_EQ(pictures[i].time, times[i]);
    EXPECT_TRUE(shows(pictures[i], kQuadrants));
  }
}

}  // namespace
}  // namespace tavlo
