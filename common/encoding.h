#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// Text encodings of bytes. Bytes travel as std::string (any content, not only text).

// Standard base64 (RFC 4648 section 4) with padding.
std::string base64_encode(std::string_view bytes);
// URL-safe base64 (section 5) without padding: the form of every secret the daemon hands out.
std::string base64url_encode(std::string_view bytes);
// Decodes standard base64; padding is required, white space and other characters are refused.
std::optional<std::string> base64_decode(std::string_view text);
// Decodes URL-safe base64 with or without padding.
std::optional<std::string> base64url_decode(std::string_view text);

// Lower-case hexadecimal, two characters per byte.
std::string hex_lower(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view text);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool is_valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
// `text` made safe for one log line: control characters (line feeds included), DEL and the C1
// controls become escapes ("\n", "\t", "\u{1b}"), a backslash is doubled so that escapes stay
// unambiguous, and ill-formed UTF-8 becomes U+FFFD. Text from outside (a phone's name, a file
// name) goes through this before it is logged.
std::string escape_for_log(std::string_view text);
// The longest prefix of `text` of at most `max_bytes` bytes that does not split a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` without the Unicode White_Space characters (ASCII blanks and controls 9-13, NEL,
// no-break space, the typographic spaces, line and paragraph separators, ideographic space) at
// either end. Ill-formed UTF-8 stops the trimming where it stands.
std::string_view trim_white_space(std::string_view text);
// `text` with every run of Unicode White_Space (as `trim_white_space` counts it) made one blank,
// and none at either end. Ill-formed bytes are kept as they stand.
std::string collapse_white_space(std::string_view text);
// The first `max_chars` characters (Unicode scalar values) of `text`; an ill-formed byte counts
// as one character.
std::string_view utf8_first_chars(std::string_view text, std::size_t max_chars);

// Whether `c` is one of the characters a URL never needs to escape: ASCII letters, digits and
// "-._~".
bool is_url_unreserved(char c);
// Whether `text` holds only the characters a URL path and query may hold (RFC 3986), with "%"
// only as the start of a complete escape.
bool is_url_text(std::string_view text);
// `text` with every byte but the unreserved characters and those in `kept` written as "%" and two
// upper-case hex digits.
std::string percent_encode(std::string_view text, std::string_view kept = "");

// Percent-decoding of a URL path or query component. `plus_as_space` decodes "+" as a blank
// (form encoding). Invalid escapes are kept as they stand.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// The runs of `text` between characters of `separators`, none of them empty.
std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators);

// `text` read whole as a number the way std::from_chars reads it; nothing for an empty text or
// one with anything after the number.
template <class Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A whole number written as an optional "+" and decimal digits only, at most `max`; nothing for
// anything else (a sign "-", blanks, an empty text, a larger number).
std::optional<uint64_t> parse_plain_unsigned(std::string_view text, uint64_t max);

// The 8 bytes of a big-endian IEEE-754 double, and back (`eight` holds at least 8 bytes).
std::string big_endian_double(double value);
double from_big_endian_double(std::string_view eight);

}  // namespace tavlo
