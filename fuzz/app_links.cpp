// Links and clipboard texts as the app reads them: the scheme scanner and the whole-link check
// (a phone's link to open, the clipboard's "url" kind), the link the app would open, and the cut
// of a clipboard text after a number of user-perceived characters.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Mac/Apps/MacRoutes.h"
#include "Mac/Clipboard/ClipboardRoutes.h"
#include "common/link_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the cut, the rest is the text.
  std::size_t limit = data[0];
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t scheme = tavlo::scheme_prefix_length(text);
  if (scheme > text.size() || (scheme > 0 && text[scheme - 1] != ':')) __builtin_trap();
  bool link = tavlo::is_single_link(text);
  if (link && scheme == 0) __builtin_trap();
  if (auto opened = tavlo::MacRoutes::safeLink(text)) {
    if (tavlo::scheme_prefix_length(*opened) == 0) __builtin_trap();
  }
  auto [kept, cut] = tavlo::ClipboardRoutes::truncated(text, limit);
  if (!cut && kept != text) __builtin_trap();
  return 0;
}
