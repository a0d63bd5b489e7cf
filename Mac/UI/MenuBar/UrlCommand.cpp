/*
 * Turns a "tavlo:" URL into a command value and tells which window that command opens. Parsing
 * takes the text apart from the left: scheme, two slashes, then host and query, with the fragment
 * cut off before the query is looked for. The host picks the kind, and the kind decides which
 * query item is read. Both steps are pure: opening the window or pausing is left to the caller.
 */
#include "Mac/UI/MenuBar/UrlCommand.h"

#include <strings.h>

namespace tavlo {
namespace {

constexpr std::string_view kScheme = "tavlo:";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; a '%' that starts no escape stays as it is.
std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits have to be inside the text: "%41" gives 4 * 16 + 1 = 65, "A", while "a%4" ends
    // too early and keeps its "%". A "+" is not turned into a space.
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The value of the first query item named `name`: none when absent or given without "=".
std::optional<std::string> item(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    auto end = query.find('&');
    auto part = query.substr(0, end);
    auto equals = part.find('=');
    // Names are decoded before the comparison, so "%6Fn=0" is found as "on". The split comes
    // first, which lets a value carry an escaped "&" or "=".
    if (decode(part.substr(0, equals)) == name) {
      if (equals == std::string_view::npos) return std::nullopt;
      return decode(part.substr(equals + 1));
    }
    if (end == std::string_view::npos) break;
    query.remove_prefix(end + 1);
  }
  return std::nullopt;
}

}  // namespace

std::optional<UrlCommand> UrlCommand::parse(std::string_view url) {
  // The length is checked first because a view need not end in a null byte, and strncasecmp could
  // read past a shorter one.
  if (url.size() < kScheme.size() ||
      ::strncasecmp(url.data(), kScheme.data(), kScheme.size()) != 0) {
    return std::nullopt;
  }
  url.remove_prefix(kScheme.size());
  if (!url.starts_with("//")) return std::nullopt;
  url.remove_prefix(2);
  if (auto fragment = url.find('#'); fragment != std::string_view::npos) {
    url = url.substr(0, fragment);
  }
  // A path after the host is ignored: "pause/x?on=0" has the host "pause". With neither "/" nor
  // "?" the position is npos, and substr then takes the whole rest.
  auto hostEnd = url.find_first_of("/?");
  std::string_view host = url.substr(0, hostEnd);
  std::string_view query;
  if (auto mark = url.find('?'); mark != std::string_view::npos) query = url.substr(mark + 1);

  UrlCommand command;
  if (host == "pause") {
    command.kind = Kind::pause;
    // An absent item compares unequal to "0" as well, so a bare "pause" pauses.
    command.on = item(query, "on") != "0";
  } else if (host == "onboarding") {
    command.kind = Kind::onboarding;
    command.step = item(query, "step");
  } else if (host == "pair" || host == "setup" || host == "settings") {
    command.kind = host == "pair" ? Kind::pair : host == "setup" ? Kind::setup : Kind::settings;
    command.pane = item(query, "pane");
  } else {
    return std::nullopt;
  }
  return command;
}

std::optional<std::string> UrlCommand::window() const {
  switch (kind) {
    case Kind::pause:
      return std::nullopt;
    case Kind::onboarding:
      return "onboarding";
    case Kind::pair:
      return "pair";
    case Kind::setup:
    case Kind::settings:
      return "setup";
  }
  return std::nullopt;
}

}  // namespace tavlo
