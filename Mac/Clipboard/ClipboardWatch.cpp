/*
 * Judges a pasteboard state by its change count and its types alone. The one piece of state is the
 * count of the app's own last write: whoever writes calls `setOwn` afterwards, and `check`
 * compares with it first.
 */
#include "Mac/Clipboard/ClipboardWatch.h"

#include <algorithm>
#include <atomic>
#include <initializer_list>
#include <string_view>

namespace tavlo {
namespace {

// Atomic, so that it can be set and read on different threads without a lock.
std::atomic<int64_t> ownCount{-1};

bool offersAny(const PasteboardState& pasteboard, std::initializer_list<std::string_view> types) {
  return std::any_of(pasteboard.types.begin(), pasteboard.types.end(),
                     [&](const std::string& offered) {
                       return std::find(types.begin(), types.end(), offered) != types.end();
                     });
}

}  // namespace

int64_t ClipboardWatch::own() {
  return ownCount.load();
}

void ClipboardWatch::setOwn(int64_t count) {
  ownCount.store(count);
}

ClipboardWatch::Check ClipboardWatch::check(const PasteboardState& pasteboard) {
  int64_t count = pasteboard.changeCount;
  if (count == own()) return {count, false};
  // Password managers mark what they copy; such content never leaves the Mac, not even as a count.
  bool secret =
      offersAny(pasteboard, {"org.nspasteboard.ConcealedType", "com.agilebits.onepassword",
                             "org.nspasteboard.TransientType"});
  if (!offersAny(pasteboard,
                 {"public.utf8-plain-text", "public.png", "public.tiff", "public.jpeg"}))
    return {count, false};
  // A copied file may also offer plain text, so the text check above does not rule it out.
  if (offersAny(pasteboard, {"public.file-url"})) return {count, false};
  return {count, !secret};
}

}  // namespace tavlo
