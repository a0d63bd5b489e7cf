#pragma once

// Reading JSON from outside (request bodies, stored files) without exceptions. Works with both
// nlohmann::json and nlohmann::ordered_json; the caller includes the library.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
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

// How deep arrays and objects may nest in JSON from outside: far beyond any document we exchange,
// far below what the stack takes. Copying, comparing, writing and destroying a parsed document
// recurse once per level, so a document 100,000 levels deep would overflow the stack.
inline constexpr std::size_t kJsonDepthLimit = 256;

// Whether the arrays and objects of `text` nest no deeper than `limit`, counted without parsing:
// brackets outside strings. For text that parses this is the document's depth; the parser never
// gets deeper than this count on any text, so a document built after this check is bounded.
inline bool json_depth_within(std::string_view text, std::size_t limit = kJsonDepthLimit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// `text` parsed, or a discarded value (`is_discarded()`) when it is not JSON or nests deeper
// than kJsonDepthLimit. Every JSON from outside (requests, replies, tool output, files) is read
// through this.
template <class Json>
Json parse_json(std::string_view text) {
  if (!json_depth_within(text)) return Json(Json::value_t::discarded);
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// `text` as a JSON object: empty text, text that is not JSON (or nests too deep) and JSON that is
// not an object all give an object without members.
template <class Json>
Json json_object_or_empty(std::string_view text) {
  Json document = parse_json<Json>(text);
  if (!document.is_object()) return Json::object();
  return document;
}

// Typed readers of one member of an object. Each gives nothing when `object` is not an object,
// has no such member, or the member has another type: a value of the wrong type counts as absent.

// The member itself, whatever its type; null when there is none.
template <class Json>
const Json* json_member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

template <class Json>
std::optional<std::string> json_string(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->template get<std::string>();
}

template <class Json>
std::optional<bool> json_bool(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_boolean()) return std::nullopt;
  return member->template get<bool>();
}

// Any number, integer or not.
template <class Json>
std::optional<double> json_number(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_number()) return std::nullopt;
  return member->template get<double>();
}

// A whole number written as one (as `read_json_int64` reads it).
template <class Json>
std::optional<int64_t> json_int64(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  int64_t value = 0;
  if (!member || !read_json_int64(*member, value)) return std::nullopt;
  return value;
}

// A whole number written as one, or with a zero fraction ("30.0"); one beyond the signed 64-bit
// range is nothing.
template <class Json>
std::optional<int64_t> read_json_whole_number(const Json& value) {
  int64_t whole = 0;
  if (read_json_int64(value, whole)) return whole;
  if (!value.is_number_float()) return std::nullopt;
  double number = value.template get<double>();
  if (!(number >= -9.2e18 && number <= 9.2e18) || std::trunc(number) != number) {
    return std::nullopt;
  }
  return int64_t(number);
}

template <class Json>
std::optional<int64_t> json_whole_number(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member) return std::nullopt;
  return read_json_whole_number(*member);
}

// A whole number (as `json_whole_number` reads it) from `low` to `high`; one outside is nothing.
template <class Json>
std::optional<int64_t> json_int_in(const Json& object, std::string_view key, int64_t low,
                                   int64_t high) {
  auto value = json_whole_number(object, key);
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

template <class Json>
const Json* json_object(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_object() ? member : nullptr;
}

template <class Json>
const Json* json_array(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_array() ? member : nullptr;
}

}  // namespace tavlo
