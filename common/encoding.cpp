/*
 * Converts bytes to and from base64, hexadecimal, percent escapes and big-endian doubles, and
 * checks, repairs, trims and cuts UTF-8 text. The base64 and hexadecimal decoders give nothing at
 * all for malformed input, while percent_decode copies what it can't decode. Most of the UTF-8
 * functions walk the text with utf8_sequence_length, whose 0 marks an ill-formed start; those that
 * go on past it step one byte, so their loops always advance. Functions that return string views
 * point into the caller's text, which must outlive them.
 */
#include "common/encoding.h"

#include <array>
#include <bit>
#include <cstdio>

namespace tavlo {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns three bytes into four characters of six bits each. A remainder of one or two bytes is
// filled up with zero bits: "M" gives "TQ==" and "Ma" gives "TWE=", or "TQ" and "TWE" without
// padding.
std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Written as a sum because size() - 2 would wrap around for texts shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    out += alphabet[n & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t n = uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t n = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += alphabet[(n >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

// Collects six bits per character and emits a byte whenever eight are there. In "TQ==", T is 19
// and Q is 16, which makes 12 bits: the upper eight are 77, "M", and the four left over are zero.
// "TR==" leaves a 1 there and is refused.
std::optional<std::string> decode(std::string_view text, const char* alphabet,
                                  bool padding_required) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int i = 0; i < 64; ++i) value[uint8_t(alphabet[i])] = i;

  // At most two "=" come off; a third stays in the body and is refused there, as neither alphabet
  // contains it.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string_view body = text.substr(0, text.size() - pad);
  if (padding_required && text.size() % 4 != 0) return std::nullopt;
  // Padding that is optional must still be complete when present: "TQ" and "TQ==" pass, "TQ=" does
  // not.
  if (pad > 0 && text.size() % 4 != 0) return std::nullopt;
  // A single character left over carries six bits, too few for a byte.
  if (body.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(body.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Used bits are never cleared; they shift out at the top, and no more than the lowest 12 bits
    // matter at a time.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // Leftover bits must be zero, so that every text has one meaning.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}
std::string base64url_encode(std::string_view bytes) {
  return encode(bytes, kUrlSafe, false);
}
std::optional<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandard, true);
}
std::optional<std::string> base64url_decode(std::string_view text) {
  return decode(text, kUrlSafe, false);
}

std::string hex_lower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast, a byte from 0x80 up could be a negative char and index before the table.
    out += kDigits[uint8_t(c) >> 4];
    out += kDigits[uint8_t(c) & 15];
  }
  return out;
}

namespace {

// The value of one hexadecimal digit of either case; -1 for any other character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte of the complete escape ("%" and two hex digits) that starts at `i`, if one does.
std::optional<uint8_t> escape_at(std::string_view text, std::size_t i) {
  // Both digits must lie inside the text, so a "%4" at its end is no escape. The caller keeps `i`
  // within the text.
  if (text[i] != '%' || i + 2 >= text.size()) return std::nullopt;
  int high = hex_value(text[i + 1]);
  int low = hex_value(text[i + 2]);
  if (high < 0 || low < 0) return std::nullopt;
  return uint8_t(high << 4 | low);
}

}  // namespace

std::optional<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi << 4 | lo);
  }
  return out;
}

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it is ill-formed.
std::size_t utf8_sequence_length(std::string_view s) {
  auto b = [&](std::size_t i) { return uint8_t(s[i]); };
  // Needs a non-empty `s`; the callers' loops see to that.
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  std::size_t n;
  // Bounds for the second byte only. The narrowed ones shut out overlong forms (E0 80), surrogates
  // (ED A0, which would be U+D800) and values above U+10FFFF (F4 90). C0 and C1 could only start
  // overlong forms, so they match no branch.
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (std::size_t i = 2; i < n; ++i)
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) return false;
    text.remove_prefix(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0) {
      // U+FFFD stands in for one bad byte at a time, so a cut-off E2 82 yields two of them, and
      // the result can be longer than the input.
      out += "\xEF\xBF\xBD";
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// Repairs the text first, so that the byte scan can rely on whole sequences. Backslashes are
// doubled, so a typed "\n" can't be mistaken for an escaped line break.
std::string escape_for_log(std::string_view text) {
  std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  auto code_escape = [&out](unsigned char c) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, "\\u{%x}", c);
    out += escaped;
  };
  for (std::size_t i = 0; i < valid.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(valid[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      code_escape(c);
    } else if (c == 0xc2 && i + 1 < valid.size() &&
               static_cast<unsigned char>(valid[i + 1]) <= 0x9f) {
      // U+0080..U+009F, the C1 controls (a terminal reads some of them as escapes).
      code_escape(static_cast<unsigned char>(valid[i + 1]));
      // The second byte of a C2 sequence equals its code point, as in C2 9B for U+009B, so it was
      // written as the escape and must not be copied as well.
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Cuts to at most `max_bytes` without splitting a character: "é" (C3 A9) limited to one byte gives
// an empty view.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  // Step back over continuation bytes to the start of the sequence that would be split.
  while (end > 0 && (uint8_t(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

namespace {

// The code point of the well-formed sequence of `n` bytes at the start of `s`.
char32_t decode_sequence(std::string_view s, std::size_t n) {
  // Indexed by sequence length: keeps the payload bits of the lead byte, for example five for a
  // two-byte sequence.
  static constexpr uint8_t kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t c = uint8_t(s[0]) & kLeadMask[n];
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (uint8_t(s[i]) & 0x3F);
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

// Trims whole characters from both ends and stops at an ill-formed byte, which counts as content.
std::string_view trim_white_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n == 0 || !is_white_space(decode_sequence(text, n))) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    // The start of the last sequence: step back over continuation bytes (at most three).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (uint8_t(text[start]) & 0xC0) == 0x80) --start;
    std::string_view last = text.substr(start);
    std::size_t n = utf8_sequence_length(last);
    // The sequence must fill `last` exactly; a stray continuation byte behind a complete character
    // ends the trimming.
    if (n != last.size() || !is_white_space(decode_sequence(last, n))) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool blank_pending = false;
  while (!text.empty()) {
    std::size_t n = utf8_sequence_length(text);
    if (n != 0 && is_white_space(decode_sequence(text, n))) {
      // Only notes the gap. Leading blanks leave no mark because `out` is still empty, and
      // trailing ones are dropped because no later character writes the space: "  a \n b " becomes
      // "a b".
      blank_pending = !out.empty();
    } else {
      if (n == 0) n = 1;
      if (blank_pending) out += ' ';
      blank_pending = false;
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

// Counts code points, not bytes, and an ill-formed byte counts as one: the first character of "éa"
// is two bytes long.
std::string_view utf8_first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t end = 0;
  for (std::size_t count = 0; count < max_chars && end < text.size(); ++count) {
    std::size_t n = utf8_sequence_length(text.substr(end));
    end += n == 0 ? 1 : n;
  }
  return text.substr(0, end);
}

bool is_url_unreserved(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool is_url_text(std::string_view text) {
  static constexpr std::string_view kSymbols = "!$&'()*+,;=:@/?";
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // "%" is not among the symbols, so it passes only as the start of a complete escape.
    if (is_url_unreserved(c) || kSymbols.find(c) != std::string_view::npos) continue;
    if (escape_at(text, i)) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// "%" is escaped too unless `kept` lists it, so encoding twice changes the text again: "%41"
// becomes "%2541".
std::string percent_encode(std::string_view text, std::string_view kept) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (char c : text) {
    if (is_url_unreserved(c) || kept.find(c) != std::string_view::npos) {
      encoded += c;
      continue;
    }
    auto byte = uint8_t(c);
    encoded += '%';
    encoded += kHex[byte >> 4];
    encoded += kHex[byte & 0x0F];
  }
  return encoded;
}

// Decoded bytes are not looked at again, so "%2B" stays a plus even with `plus_as_space`, and
// "%2541" gives "%41". An incomplete escape, as in "100%", is copied unchanged.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (auto byte = escape_at(text, i)) {
      out += char(*byte);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// A run of separators counts as one and no field is empty: "a,,b," split at "," gives "a" and "b".
std::vector<std::string_view> split_fields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    auto start = text.find_first_not_of(separators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    auto end = text.find_first_of(separators);
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end);
  }
  return fields;
}

// Accepts one leading plus and leading zeros, but no minus, blanks or empty text.
std::optional<uint64_t> parse_plain_unsigned(std::string_view text, uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = uint64_t(c - '0');
    // Tests before multiplying, so the value can't overflow. With a `max` of 255 and 25 read so
    // far, a 5 passes since 250 / 10 is 25, but a 6 fails since 249 / 10 is 24.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Shifts make the byte order independent of the machine: 1.0 starts with 3F F0 everywhere.
std::string big_endian_double(double value) {
  auto bits = std::bit_cast<uint64_t>(value);
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = char(bits >> (56 - 8 * i));
  return out;
}

// Reads exactly eight bytes without checking the size, so the caller must supply at least that
// many.
double from_big_endian_double(std::string_view eight) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | uint8_t(eight[i]);
  return std::bit_cast<double>(bits);
}

}  // namespace tavlo
