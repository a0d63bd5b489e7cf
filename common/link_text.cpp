/*
 * Recognises a link scheme at the start of a text and, building on that, whether the whole text is
 * one link, using plain loops without recursion.
 */
#include "common/link_text.h"

namespace tavlo {
namespace {

bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_scheme_char(char c) {
  return is_ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

bool is_ascii_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::size_t scheme_prefix_length(std::string_view text) {
  if (text.empty() || !is_ascii_letter(text.front())) return 0;
  std::size_t i = 1;
  while (i < text.size() && is_scheme_char(text[i])) ++i;
  // Only a colon may end the scan: "localhost:8080" stops at index 9 and gives 10, while "https"
  // runs out and gives 0.
  return i < text.size() && text[i] == ':' ? i + 1 : 0;
}

bool is_single_link(std::string_view text) {
  std::size_t scheme = scheme_prefix_length(text);
  if (scheme == 0 || text.substr(scheme, 2) != "//") return false;
  std::string_view rest = text.substr(scheme + 2);
  if (rest.empty()) return false;
  for (char c : rest) {
    if (is_ascii_space(c)) return false;
  }
  return true;
}

}  // namespace tavlo
