/*
 * Reads a monitor's capability text and tidies monitor names for display. `parse` cuts out the vcp
 * section, then walks it once from left to right, collecting feature codes and stepping over the
 * value list behind a code, so that values are not mistaken for codes. Only the list of the input
 * source code is kept. Malformed pieces are skipped rather than failing the whole text; only a
 * missing or unclosed section makes the result absent.
 */
#include "Mac/Monitors/Mccs.h"

#include <QString>
#include <QStringList>

namespace tavlo {

namespace {

constexpr uint8_t kInputSourceCode = 0x60;

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Callers check `is_hex_digit` first; any other character would give a meaningless number.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// A whole piece as a base-16 integer with an optional sign; absent when any of it does not read
// or the value does not fit.
std::optional<int> signed_hex(std::string_view piece) {
  bool negative = false;
  if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) {
    negative = piece.front() == '-';
    piece.remove_prefix(1);
  }
  if (piece.empty()) return std::nullopt;
  long long value = 0;
  for (char c : piece) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = value * 16 + hex_value(c);
    // Stops long before `value` could overflow. Exactly 2^31 is let through because "-80000000" is
    // the lowest int; without the minus sign the range check below rejects it.
    if (value > (1LL << 31)) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int>(value);
}

// The pieces of `list` between single spaces that read as numbers.
std::vector<int> value_list(std::string_view list) {
  std::vector<int> values;
  size_t start = 0;
  // With `<=` an empty list or one ending in a space yields a last empty piece, which `signed_hex`
  // rejects, as it does those between double spaces.
  while (start <= list.size()) {
    size_t end = list.find(' ', start);
    if (end == std::string_view::npos) end = list.size();
    if (auto value = signed_hex(list.substr(start, end - start))) values.push_back(*value);
    start = end + 1;
  }
  return values;
}

}  // namespace

// `from` is meant to be the opening parenthesis itself. In "a(b(c)d)" from 1 the depth rises to 2,
// falls to 1 at position 5, and the match is at 7.
std::optional<size_t> Mccs::matching(std::string_view text, size_t from) {
  int depth = 0;
  for (size_t i = from; i < text.size(); ++i) {
    if (text[i] == '(') {
      ++depth;
    } else if (text[i] == ')') {
      if (depth == 1) return i;
      --depth;
    }
  }
  return std::nullopt;
}

// The name must be followed directly by its parenthesis, and letter case is ignored. The result is
// a view into `text`, so it is valid only as long as that text is.
std::optional<std::string_view> Mccs::section(std::string_view name, std::string_view text) {
  std::string needle(name);
  needle.push_back('(');
  if (needle.size() > text.size()) return std::nullopt;
  for (size_t at = 0; at + needle.size() <= text.size(); ++at) {
    bool found = true;
    for (size_t i = 0; i < needle.size() && found; ++i) {
      found = ascii_lower(text[at + i]) == ascii_lower(needle[i]);
    }
    if (!found) continue;
    size_t open = at + needle.size() - 1;
    auto close = matching(text, open);
    // The first hit decides: if it is never closed, no later one is tried.
    if (!close) return std::nullopt;
    return text.substr(open + 1, *close - open - 1);
  }
  return std::nullopt;
}

std::optional<Mccs::Capabilities> Mccs::parse(std::string_view text) {
  auto vcp = section("vcp", text);
  if (!vcp) return std::nullopt;
  Capabilities capabilities;
  size_t i = 0;
  while (i < vcp->size()) {
    if (!is_hex_digit((*vcp)[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    unsigned long value = 0;
    bool too_large = false;
    while (end < vcp->size() && is_hex_digit((*vcp)[end])) {
      value = value * 16 + static_cast<unsigned long>(hex_value((*vcp)[end]));
      // Once set, this stays set for the run, so a very long run is rejected even if `value` wraps
      // around.
      if (value > 0xFF) too_large = true;
      ++end;
    }
    // For "1FF" the 1 is dropped and the next round reads FF.
    if (too_large) {
      // Read the rest of the run again from its next digit.
      ++i;
      continue;
    }
    auto code = static_cast<uint8_t>(value);
    capabilities.codes.insert(code);
    if (end >= vcp->size()) break;
    // A code with no list; the character at `end` is not a digit, so the next round steps over it.
    if ((*vcp)[end] != '(') {
      i = end;
      continue;
    }
    auto close = matching(*vcp, end);
    // Within a closed section every parenthesis finds its partner unless a stray ')' came first;
    // then the list runs to the end of the section.
    size_t list_end = close ? *close : vcp->size();
    auto values = value_list(vcp->substr(end + 1, list_end - end - 1));
    // A later entry for the same code replaces the inputs of an earlier one.
    if (code == kInputSourceCode) capabilities.inputs = std::move(values);
    i = list_end + 1;
  }
  return capabilities;
}

std::string Mccs::friendlyName(std::string_view name) {
  QStringList words = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))
                          .split(QLatin1Char(' '), Qt::SkipEmptyParts);
  for (QString& word : words) {
    // Words of up to three characters stay as they are, since they are often abbreviations.
    if (word.size() <= 3) continue;
    bool shouting = true;
    // A digit counts as neither letter nor capital, so "ZENTA U27Q" becomes "Zenta U27Q" and the
    // model number survives.
    for (QChar c : word) shouting = shouting && c.isLetter() && c.isUpper();
    if (shouting) word = word.left(1) + word.mid(1).toLower();
  }
  return words.join(QLatin1Char(' ')).toStdString();
}

}  // namespace tavlo
