#pragma once

// Reading JSON from outside (request bodies, stored files) without exceptions. Works with both
// nlohmann::json and nlohmann::ordered_json; the caller includes the library.

#include <cstdint>
#include <limits>
#include <string_view>

namespace tavlo {

// Stores `value` in `out` when it is a whole number within the signed 64-bit range; a fraction,
// an exponent form, a number beyond the range or any other type leaves `out` as it was and gives
// false.
template <class Json>
bool read_json_int64(const Json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    auto number = value.template get<uint64_t>();
    if (number > uint64_t(std::numeric_limits<int64_t>::max())) return false;
    out = int64_t(number);
    return true;
  }
  if (!value.is_number_integer()) return false;
  out = value.template get<int64_t>();
  return true;
}

// `text` as a JSON object: empty text, text that is not JSON and JSON that is not an object all
// give an object without members.
template <class Json>
Json json_object_or_empty(std::string_view text) {
  Json document = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return document.is_object() ? document : Json::object();
}

}  // namespace tavlo
