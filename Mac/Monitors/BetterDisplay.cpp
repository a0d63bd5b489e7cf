/*
 * Turns monitor requests into argument lists and the tool's output text back into values, without
 * running anything itself. The readers take the output as a whole: surrounding spaces, a unit or
 * any other leftover character makes the result absent, so the caller must trim first. Both number
 * readers pass through `signedNumber`, which evens out what std::from_chars accepts as a sign.
 */
#include "Mac/Monitors/BetterDisplay.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace tavlo {
namespace {

// Prefix and name form one list element, so the space in "ZENTA U27Q" needs no quoting.
std::string nameLike(std::string_view match) {
  return "-nameLike=" + std::string(match);
}

// The text of a number for std::from_chars, which takes a minus sign but not a plus sign.
std::optional<std::string_view> signedNumber(std::string_view text) {
  if (text.empty() || text.front() != '+') return text;
  text.remove_prefix(1);
  // Without this check "+-17" would lose its plus sign and then read as -17.
  if (!text.empty() && text.front() == '-') return std::nullopt;
  return text;
}

}  // namespace

std::vector<std::string> BetterDisplay::getInput(std::string_view match) {
  return {"get", nameLike(match), "-ddc", "-vcp=inputSelect"};
}

std::vector<std::string> BetterDisplay::setInput(std::string_view match, int code) {
  return {"set", nameLike(match), "-ddc", "-vcp=inputSelect", "-value=" + std::to_string(code)};
}

std::vector<std::string> BetterDisplay::getLevel(std::string_view match, std::string_view kind) {
  return {"get", nameLike(match), "-" + std::string(kind)};
}

std::vector<std::string> BetterDisplay::setLevel(std::string_view match, std::string_view kind,
                                                 double fraction) {
  char value[64];
  // Rounds to three decimals, so 0.5 travels as "0.500" and 0.12345 as "0.123".
  std::snprintf(value, sizeof value, "%.3f", fraction);
  return {"set", nameLike(match), "-" + std::string(kind) + "=" + value};
}

std::vector<std::string> BetterDisplay::getPower(std::string_view match) {
  return {"get", nameLike(match), "-hardwareBacklight"};
}

std::vector<std::string> BetterDisplay::setPower(std::string_view match, bool on) {
  return {"set", nameLike(match), std::string("-hardwareBacklight=") + (on ? "on" : "off")};
}

std::optional<int> BetterDisplay::inputCode(std::string_view output) {
  auto digits = signedNumber(output);
  if (!digits) return std::nullopt;
  int64_t value = 0;
  auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  // Stopping early is a failure, which rejects "17.0"; a number beyond 64 bits sets `error`.
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  // 4367 is 0x110F and gives 0x0F, or 15; -1 gives 0xFF, or 255.
  return static_cast<int>(value & 0xFF);
}

std::optional<double> BetterDisplay::level(std::string_view output) {
  auto number = signedNumber(output);
  if (!number) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(number->data(), number->data() + number->size(), value);
  // std::from_chars reads "nan" and "inf" as numbers, hence the finite check. The range is not
  // checked, so a value above 1 passes through.
  if (error != std::errc() || end != number->data() + number->size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::optional<bool> BetterDisplay::power(std::string_view output) {
  if (output == "on") return true;
  if (output == "off") return false;
  return std::nullopt;
}

}  // namespace tavlo
