#pragma once

#include <cstddef>
#include <string_view>

// Links in text from outside (a phone's request, the clipboard), read with a plain scanner in one
// pass: a backtracking matcher recurses once per character and overflows the stack on a long text.
namespace tavlo {

// The longest text either program reads as a link; a longer one is no link. Checked before any
// other look at the text.
inline constexpr std::size_t kLinkTextLimit = 64 * 1024;

// The length of the scheme and its colon at the start of `text` ("https:" gives 6): an ASCII
// letter, then ASCII letters, digits, "+", "." or "-", then ":". 0 when `text` does not begin so.
std::size_t scheme_prefix_length(std::string_view text);

// Whether the whole of `text` is one link: a scheme, "://", then at least one byte and no ASCII
// white space (blank, tab, line feed, vertical tab, form feed, carriage return) to the end.
bool is_single_link(std::string_view text);

}  // namespace tavlo
