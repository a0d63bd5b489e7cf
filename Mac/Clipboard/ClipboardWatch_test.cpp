/*
 * Feeds `ClipboardWatch::check` made-up pasteboard states, so no real clipboard is needed. The
 * table covers the types; the last test covers the app's own count, which all tests in the process
 * share.
 */
#include "Mac/Clipboard/ClipboardWatch.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

struct ClipboardCase {
  const char* name;
  std::vector<std::string> types;
  bool announce;
};

class ClipboardWatchTest : public ::testing::TestWithParam<ClipboardCase> {};

TEST_P(ClipboardWatchTest, AnnouncesOnlyPlainTextAndImages) {
  // 42 is not the app's own count, so the types alone decide; the count comes back either way.
  ClipboardWatch::Check check = ClipboardWatch::check({42, GetParam().types});
  EXPECT_EQ(check.count, 42);
  EXPECT_EQ(check.announce, GetParam().announce);
}

// The "manager" case lists its marker first, the others last: the order of the types does not
// matter.
INSTANTIATE_TEST_SUITE_P(
    All, ClipboardWatchTest,
    ::testing::Values(
        ClipboardCase{"text", {"public.utf8-plain-text"}, true},
        ClipboardCase{"png", {"public.png"}, true}, ClipboardCase{"jpeg", {"public.jpeg"}, true},
        ClipboardCase{"tiff", {"public.tiff"}, true},
        ClipboardCase{
            "concealed", {"public.utf8-plain-text", "org.nspasteboard.ConcealedType"}, false},
        ClipboardCase{
            "transient", {"public.utf8-plain-text", "org.nspasteboard.TransientType"}, false},
        ClipboardCase{"manager", {"com.agilebits.onepassword", "public.utf8-plain-text"}, false},
        ClipboardCase{"file", {"public.file-url", "public.utf8-plain-text"}, false},
        ClipboardCase{"other", {"com.example.private"}, false}, ClipboardCase{"empty", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ClipboardWatch, TheAppsOwnWriteIsNotAnnounced) {
  PasteboardState text{7, {"public.utf8-plain-text"}};
  EXPECT_TRUE(ClipboardWatch::check(text).announce);
  ClipboardWatch::setOwn(7);
  EXPECT_FALSE(ClipboardWatch::check(text).announce);
  // Only the exact count is held back; the next change, 8, is announced again.
  EXPECT_TRUE(ClipboardWatch::check({8, text.types}).announce);
  // Back to the initial value, so that later tests do not inherit the 7.
  ClipboardWatch::setOwn(-1);
}

}  // namespace
}  // namespace tavlo
