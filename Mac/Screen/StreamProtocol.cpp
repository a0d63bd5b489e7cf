/*
 * Turns JSON payloads into typed options and encoder output into framed messages. Incoming text
 * goes through `parseObject`, after which `parseOpen`, `idAt` and `parseCrop` pick out values, so
 * one unusable key does not spoil the others. On the way out, `frameVideo` installs encoder
 * callbacks that build messages with `videoConfig` and `videoFrame` and send those that could be
 * framed.
 */
#include "Mac/Screen/StreamProtocol.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/frame.h"
#include "common/json.h"

namespace tavlo::stream {
namespace {

using nlohmann::json;

int clampedInt(const json& object, const char* key, int fallback, int low, int high) {
  auto value = json_whole_number(object, key);
  if (!value) return fallback;
  // Out-of-range numbers go to the nearest bound, while unusable ones took the fallback above: for
  // fps, 5 gives 10 but 30.5 gives 60. Clamping in 64 bits first keeps a huge number from being
  // cut by the cast.
  return int(std::clamp<int64_t>(*value, low, high));
}

void put_u32(std::string& out, uint32_t value) {
  // Highest byte first: 258 is appended as 0, 0, 1, 2.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(value >> shift & 0xff));
}

}  // namespace

std::optional<json> parseObject(std::string_view payload) {
  json value = parse_json<json>(payload);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string writeJson(const json& value) {
  try {
    return value.dump();
  } catch (const json::exception&) {
    return "";
  }
}

std::optional<uint32_t> idAt(const json& object, const char* key) {
  auto value = json_int_in(object, key, 0, int64_t(std::numeric_limits<uint32_t>::max()));
  if (!value) return std::nullopt;
  return uint32_t(*value);
}

OpenOptions parseOpen(const json& object) {
  OpenOptions options;
  options.display = idAt(object, "display");
  options.window = idAt(object, "window");
  options.fps = clampedInt(object, "fps", 60, 10, 60);
  options.kbps = clampedInt(object, "kbps", 12'000, 1'000, 60'000);
  options.maxSide = clampedInt(object, "maxSide", 1920, 640, 3840);
  options.probes = json_bool(object, "probes").value_or(false);
  return options;
}

std::optional<CropRect> parseCrop(const json& object) {
  const json* crop = json_array(object, "crop");
  if (!crop || crop->size() != 4) return std::nullopt;
  // Checked before the conversions below, because `get<double>` throws on a string.
  for (const json& n : *crop)
    if (!n.is_number()) return std::nullopt;
  return CropRect{(*crop)[0].get<double>(), (*crop)[1].get<double>(), (*crop)[2].get<double>(),
                  (*crop)[3].get<double>()};
}

std::optional<std::string> videoConfig(const std::vector<std::string>& parameterSets) {
  // The count has a single byte, so it can express at most 255 sets.
  std::string payload(1, char(parameterSets.size()));
  for (const auto& set : parameterSets) {
    put_u32(payload, uint32_t(set.size()));
    payload += set;
  }
  return encode_frame(kVideoConfig, payload);
}

std::optional<std::string> videoFrame(bool key, double time, std::string_view units) {
  std::string payload;
  // The 9 is the key byte plus the 8 bytes of the time.
  payload.reserve(units.size() + 9);
  payload.push_back(key ? 1 : 0);
  payload += big_endian_double(time);
  payload += units;
  return encode_frame(kVideoFrame, payload);
}

void frameVideo(StreamEncoder& encoder, std::function<void(std::string message)> send) {
  // This callback copies `send` and the next one moves it, so this one has to be set up first.
  encoder.onParameterSets = [send](std::vector<std::string> parameterSets) {
    if (auto framed = videoConfig(parameterSets)) send(std::move(*framed));
  };
  encoder.onFrame = [send = std::move(send)](bool key, double time, std::string units) {
    if (auto framed = videoFrame(key, time, units)) send(std::move(*framed));
  };
}

}  // namespace tavlo::stream
