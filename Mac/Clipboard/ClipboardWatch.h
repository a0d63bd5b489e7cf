#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavlo {

// The general pasteboard as the clipboard watch sees it: its change count and the types it
// offers, named as on the Mac ("public.utf8-plain-text", "public.png", "public.file-url", ...).
struct PasteboardState {
  int64_t changeCount = 0;
  std::vector<std::string> types;
};

// Decides which changes of the general pasteboard a watching control session announces to the
// phone. The announcement carries only the change count, never the content.
class ClipboardWatch {
 public:
  struct Check {
    int64_t count = 0;
    bool announce = false;
  };

  // The pasteboard's change count right after the app itself last wrote to it; -1 until then.
  // The clipboard routes set it after each of their own writes, so that those are not announced.
  static int64_t own();
  static void setOwn(int64_t count);

  // Whether the pasteboard's current content may be announced: not the app's own write, not
  // marked concealed or transient, not a file, and text or an image.
  static Check check(const PasteboardState& pasteboard);
};

}  // namespace tavlo
