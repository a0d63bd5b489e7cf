#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/Media/StreamMedia.h"

// The stream protocol between the phone (through the daemon's bridge) and the app's stream
// server: frames of type, 4-byte big-endian length and payload; JSON payloads are objects.
namespace tavlo::stream {

enum Type : uint8_t {
  kVideoConfig = 1,
  kVideoFrame = 2,
  kCaptureInfo = 3,
  kCursorImage = 4,
  kPong = 5,
  kKeepAlive = 6,
  kError = 7,
  kCursorPosition = 8,
  kProbe = 9,
  kOpen = 10,
  kInput = 11,
  kKeyframeRequest = 12,
  kPing = 13,
  kCrop = 14,
  kProbeEcho = 16,
  kStatsRequest = 17,
  kStats = 18,
  kPhoneReport = 19,
  kAuth = 20,
  kAudioPacket = 22,
  kAudioFormat = 23,
  kAudio = 24,
  kAudioReport = 25,
  kClipboardChanged = 26,
  kClipboardWatch = 27,
  kNotifications = 28,
  kNotificationItems = 29,
  kMaxSide = 30,
};

// A frame announcing a longer payload closes the connection before any of it is read.
inline constexpr std::size_t kMaxPayload = 999'999;

// The payload as a JSON object; nothing when it is not one (binary, empty, invalid, an array...).
std::optional<nlohmann::json> parseObject(std::string_view payload);

// `value` written compactly; the empty payload when it cannot be written (invalid UTF-8).
std::string writeJson(const nlohmann::json& value);

// A window or display id: a whole number (common/json.h) that fits 32 bits unsigned.
std::optional<uint32_t> idAt(const nlohmann::json& object, const char* key);

// The keys of an open message for a viewing session, defaulted and clamped.
struct OpenOptions {
  std::optional<uint32_t> display;
  std::optional<uint32_t> window;
  int fps = 60;
  int kbps = 12'000;
  int maxSide = 1920;
  bool probes = false;
};
OpenOptions parseOpen(const nlohmann::json& object);

// A crop of exactly four numbers; anything else means the whole source.
std::optional<CropRect> parseCrop(const nlohmann::json& object);

// Type 1: a count byte, then each parameter set with a 4-byte big-endian length.
std::optional<std::string> videoConfig(const std::vector<std::string>& parameterSets);
// Type 2: 1 for a key frame (else 0), the presentation time as a big-endian double, then the
// frame's length-prefixed NAL units as the encoder gave them.
std::optional<std::string> videoFrame(bool key, double time, std::string_view units);
// Has `encoder` hand its output to `send` as framed messages (types 1 and 2), in the order it
// comes, on the encoder's thread.
void frameVideo(StreamEncoder& encoder, std::function<void(std::string message)> send);

}  // namespace tavlo::stream
