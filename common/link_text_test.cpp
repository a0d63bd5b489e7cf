/*
 * Tests scheme detection and single-link recognition on small tables, then both on texts of a
 * mebibyte and more.
 */
#include "common/link_text.h"

#include <string>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

TEST(LinkText, ReadsTheSchemeAtTheStart) {
  struct Case {
    std::string text;
    std::size_t length;
  };
  for (const auto& c :
       {Case{"https://x", 6}, Case{"tel:+49", 4}, Case{"a+b.c-d:", 8}, Case{"localhost:8080", 10},
        Case{"example.com/a", 0}, Case{"1abc:x", 0}, Case{":x", 0}, Case{"", 0}, Case{"https", 0},
        Case{" https://x", 0}, Case{"ht tp://x", 0}}) {
    EXPECT_EQ(scheme_prefix_length(c.text), c.length) << c.text;
  }
}

TEST(LinkText, TellsASingleLinkFromText) {
  struct Case {
    std::string text;
    bool link;
  };
  // The mail address has a scheme but no "//" after it, so it is no link.
  for (const auto& c :
       {Case{"https://example.com/a?b=c", true}, Case{"x://\xC3\xA9", true},
        Case{"https://example.com/a and more", false}, Case{"https://example.com/\n", false},
        Case{"https://", false}, Case{"mailto:anna@example.com", false}, Case{"example.com", false},
        Case{"https://a\tb", false}, Case{"https://a\vb", false}}) {
    EXPECT_EQ(is_single_link(c.text), c.link) << c.text;
  }
}

// The texts a backtracking matcher recursed on once per character, until the stack ran out.
TEST(LinkText, ReadsAMebibyteInOnePass) {
  const std::string mib(1024 * 1024, 'a');
  EXPECT_EQ(scheme_prefix_length(mib), 0u);
  EXPECT_EQ(scheme_prefix_length(mib + ":"), mib.size() + 1);
  EXPECT_TRUE(is_single_link("https://" + mib));
  // The blank is the very last byte, so the scan must cross the whole text before refusing it.
  EXPECT_FALSE(is_single_link("https://" + mib + " "));
}

}  // namespace
}  // namespace tavlo
