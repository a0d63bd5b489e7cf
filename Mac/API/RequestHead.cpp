/*
 * Turns the bytes before the first blank line into a RequestHead: it splits them into lines, the
 * first line into method and target, and the target into a decoded path and query. Header names
 * are lowered and a later line replaces an earlier one, while Host and access code lines are also
 * counted so that the access check can see repeats. Malformed parts fall back to their raw text,
 * no body or being skipped; only a request line without a target gives no head.
 */
#include "Mac/API/RequestHead.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <vector>

#include "common/encoding.h"
#include "common/loopback.h"

namespace tavlo {
namespace {

// Characters a URL may hold after its authority (RFC 3986 path, query and fragment), plus the
// fragment's "#"; "%" must start a valid escape.
bool isURLText(std::string_view text) {
  static constexpr std::string_view kAllowed = "-._~!$&'()*+,;=:@/?#";
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = text[i];
    if (std::isalnum(c) || kAllowed.find(char(c)) != std::string_view::npos) continue;
    // Two characters must follow the "%": "%41" passes, while "%4" at the end fails the bound.
    if (c == '%' && i + 2 < text.size() && hex_decode(text.substr(i + 1, 2))) continue;
    return false;
  }
  return true;
}

// A part of a target that passed `isURLText` (so every "%" starts a valid escape), decoded; "+"
// counts as a blank where `plusAsBlank`. A result that is not UTF-8 leaves the part as sent.
std::string decodePart(std::string_view sent, bool plusAsBlank) {
  // "%FF+1" decodes to the bytes FF, blank, 1, which are not UTF-8, so it comes back as sent, with
  // its plus.
  std::string decoded = percent_decode(sent, plusAsBlank);
  return is_valid_utf8(decoded) ? decoded : std::string(sent);
}

void parseTarget(std::string_view target, APIRequest& request) {
  if (target.empty() || (target.front() != '/' && target.front() != '?') || !isURLText(target)) {
    request.path = std::string(target);
    return;
  }
  target = target.substr(0, target.find('#'));
  std::string_view pathPart = target.substr(0, target.find('?'));
  request.path = decodePart(pathPart, false);
  if (pathPart.size() == target.size()) return;

  std::string_view query = target.substr(pathPart.size() + 1);
  while (!query.empty()) {
    std::string_view item = query.substr(0, query.find('&'));
    // The extra 1 skips the "&", which the last item lacks, hence the limit. "a=1&a=2" loses 4
    // characters, then the remaining 3.
    query.remove_prefix(std::min(query.size(), item.size() + 1));
    if (item.empty()) continue;
    auto equals = item.find('=');
    std::string name = decodePart(item.substr(0, equals), true);
    std::string value =
        equals == std::string_view::npos ? "" : decodePart(item.substr(equals + 1), true);
    request.query[std::move(name)] = std::move(value);
  }
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal count; anything else, a negative number included, counts as no body.
uint64_t parseLength(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  uint64_t value = 0;
  // Reading into an unsigned type rejects "-3", "3x" stops before the end, and a number too large
  // for 64 bits sets the error; all three give 0.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
  return value;
}

}  // namespace

std::optional<RequestHead> parseRequestHead(std::string_view buffer, std::size_t headEnd) {
  // The repaired text can differ in length from the buffer, so positions in it must not be used on
  // the buffer. The views in `lines` point into it.
  std::string text = utf8_lossy(buffer.substr(0, headEnd));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  for (;;) {
    auto cut = rest.find("\r\n");
    lines.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }

  std::vector<std::string_view> parts;
  std::string_view requestLine = lines.front();
  while (!requestLine.empty()) {
    auto cut = requestLine.find(' ');
    if (cut != 0) parts.push_back(requestLine.substr(0, cut));
    if (cut == std::string_view::npos) break;
    requestLine.remove_prefix(cut + 1);
  }
  if (parts.size() < 2) return std::nullopt;

  RequestHead head;
  head.request.method = std::string(parts[0]);
  parseTarget(parts[1], head.request);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(lines[i].substr(0, colon));
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    // Counted per line, because the map below keeps just the last value of a repeated name.
    head.hosts += name == "host";
    head.codes += name == loopback::kAccessCodeHeaderLower;
    head.origin = head.origin || name == "origin";
    head.request.headers[name] = std::string(trimBlanks(lines[i].substr(colon + 1)));
  }
  auto& headers = head.request.headers;
  if (auto code = headers.find(std::string(loopback::kAccessCodeHeaderLower));
      code != headers.end())
    head.code = code->second;
  if (auto length = headers.find("content-length"); length != headers.end()) {
    head.length = parseLength(length->second);
  }
  // Worked out from the buffer's own position: a head ending at 40 puts the body at 44.
  head.bodyStart = headEnd + kHeadEnd.size();
  return head;
}

}  // namespace tavlo
