#include "Mac/Terminal/TerminalProtocol.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tavlo {
namespace {

// Window sizes travel in 16 bits; anything larger is held at the largest size, anything negative
// at 0 (the pseudo-terminal's minimum then applies).
constexpr int64_t kLargestSize = 65535;

std::optional<int> sizeValue(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  int64_t value = 0;
  if (it->is_number_integer()) {
    value = it->is_number_unsigned()
                ? int64_t(std::min<uint64_t>(it->get<uint64_t>(), kLargestSize))
                : it->get<int64_t>();
  } else if (it->is_number_float()) {
    // A whole number written with a fraction (80.0) is still a size; 80.5 is not.
    double d = it->get<double>();
    if (!std::isfinite(d) || d != std::floor(d)) return std::nullopt;
    value = int64_t(std::clamp(d, -1.0, double(kLargestSize)));
  } else {
    return std::nullopt;
  }
  return int(std::clamp<int64_t>(value, 0, kLargestSize));
}

// Number of bytes a UTF-8 sequence with this lead byte has; 0 for a byte that cannot lead one.
std::size_t sequenceLength(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

bool isContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

}  // namespace

std::string_view VazPlacement::name() const {
  switch (kind) {
    case Kind::tab:
      return "tab";
    case Kind::newSession:
      return "newSession";
    case Kind::iPhone:
      return "iPhone";
  }
  return "iPhone";
}

nlohmann::json parsePayload(std::string_view payload) {
  return json_object_or_empty<nlohmann::json>(payload);
}

OpenRequest parseOpen(std::string_view payload, std::string_view home) {
  nlohmann::json object = parsePayload(payload);
  OpenRequest request;
  request.session = json_string(object, "session");
  if (auto vaz = json_string(object, "vazSession")) {
    request.placement = {VazPlacement::Kind::tab, *vaz};
  } else if (auto it = object.find("newSession");
             it != object.end() && it->is_boolean() && it->get<bool>()) {
    request.placement.kind = VazPlacement::Kind::newSession;
  }
  if (auto cwd = json_string(object, "cwd")) {
    if (!cwd->empty() && cwd->front() == '~') cwd->replace(0, 1, home);
    request.cwd = std::move(cwd);
  }
  request.cols = sizeValue(object, "cols").value_or(kDefaultCols);
  request.rows = sizeValue(object, "rows").value_or(kDefaultRows);
  return request;
}

ResizeRequest parseResize(std::string_view payload) {
  nlohmann::json object = parsePayload(payload);
  return {sizeValue(object, "cols").value_or(kDefaultCols),
          sizeValue(object, "rows").value_or(kDefaultRows)};
}

CloseRequest parseClose(std::string_view payload) {
  nlohmann::json object = parsePayload(payload);
  return {json_string(object, "session"), json_string(object, "window")};
}

std::string Utf8Carry::take(std::string_view bytes) {
  std::string out = std::move(tail_);
  tail_.clear();
  out.append(bytes);
  // Look back at most three bytes for the lead byte of a sequence that the frame cut short.
  std::size_t back = std::min<std::size_t>(out.size(), 3);
  for (std::size_t i = 1; i <= back; ++i) {
    auto byte = static_cast<unsigned char>(out[out.size() - i]);
    if (isContinuation(byte)) continue;
    if (sequenceLength(byte) > i) {
      tail_ = out.substr(out.size() - i);
      out.resize(out.size() - i);
    }
    break;
  }
  return out;
}

}  // namespace tavlo
