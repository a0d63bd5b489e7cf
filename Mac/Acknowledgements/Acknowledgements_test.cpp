/*
 * Checks the reflowing of licence texts, the decoding and comparing of entries, and the link
 * labels on inline data, then the real resource file inside the built bundle. The inline tests pin
 * down edge cases; the resource test fails when the shipped file loses a library or carries an
 * entry the licence screen could not show properly.
 */
#include "Mac/Acknowledgements/Acknowledgements.h"

#include <set>
#include <unordered_set>

#include <gtest/gtest.h>

#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

// A licence text and the exact bytes reflow() must give for it.
struct ReflowCase {
  const char* text;
  const char* reflowed;
};

class LicenceReflow : public ::testing::TestWithParam<ReflowCase> {};

TEST_P(LicenceReflow, JoinsHardWrappedLinesIntoParagraphs) {
  EXPECT_EQ(LicenceText::reflow(GetParam().text), GetParam().reflowed);
}

// In the last case the text is cut into "" and "a\n": the empty first paragraph keeps its "\n\n",
// while the closing line break is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, LicenceReflow,
    ::testing::Values(ReflowCase{"a\nb\n\nc", "a b\n\nc"}, ReflowCase{"a\r\n  b", "a b"},
                      ReflowCase{"a\n\n\nb", "a\n\nb"}, ReflowCase{"a\n\n\n\nb", "a\n\n\n\nb"},
                      ReflowCase{"a\n \nb", "a  b"}, ReflowCase{"\ta \n\t b\t", "a b"},
                      ReflowCase{"a\r\n\r\nb", "a\n\nb"}, ReflowCase{"a\r\r\nb", "a\r b"},
                      ReflowCase{"\xC2\xA0"
                                 "a\xE3\x80\x80\nb",
                                 "a b"},
                      ReflowCase{"", ""}, ReflowCase{"\n\na\n", "\n\na"}));

TEST(AcknowledgementDecoding, TakesEveryEntryInOrderOrNone) {
  auto entries = Acknowledgement::decode(R"([
    {"name": "zlib", "url": "https://zlib.net", "licence": "zlib License", "text": "as-is"},
    {"name": "Boost", "url": "u", "licence": "BSL-1.0", "text": "t", "extra": 1}])");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], (Acknowledgement{"zlib", "https://zlib.net", "zlib License", "as-is"}));
  EXPECT_EQ(entries[1].id(), "Boost");

  // In turn: a missing "licence", a number as text, an item that is no object, an object in place
  // of the array, JSON cut short, and no JSON at all. The first and third also start with a good
  // entry, which must not survive.
  for (const char* broken :
       {R"([{"name": "a", "url": "u", "licence": "l", "text": "t"}, {"name": "b", "url": "u",
            "text": "t"}])",
        R"([{"name": "a", "url": "u", "licence": "l", "text": 3}])",
        R"([{"name": "a", "url": "u", "licence": "l", "text": "t"}, "b"])",
        R"({"name": "a", "url": "u", "licence": "l", "text": "t"})", "[", ""}) {
    EXPECT_TRUE(Acknowledgement::decode(broken).empty()) << broken;
  }
  // A valid empty array gives the same result as a broken one, so callers cannot tell them apart.
  EXPECT_TRUE(Acknowledgement::decode("[]").empty());
  EXPECT_TRUE(Acknowledgement::load("/nonexistent/Acknowledgements.json").empty());
}

TEST(AcknowledgementDecoding, EqualsAndHashesOverAllFourFields) {
  Acknowledgement a{"n", "u", "l", "t"};
  // `a` is given twice and kept once; the other two differ from it in a single field each.
  std::unordered_set<Acknowledgement> set{a, a, {"n", "u", "l", "other"}, {"n", "other", "l", "t"}};
  EXPECT_EQ(set.size(), 3u);
  EXPECT_EQ(std::hash<Acknowledgement>()(a), std::hash<Acknowledgement>()({"n", "u", "l", "t"}));
}

TEST(AcknowledgementLinks, LabelAnAddressByItsHostOrWhole) {
  struct Case {
    const char* url;
    std::optional<std::string> label;
  };
  for (const auto& c : {Case{"https://www.boost.org/users/license.html", "www.boost.org"},
                        Case{"mailto:someone@example.com", "mailto:someone@example.com"},
                        Case{"https://exa mple.com", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(LicenceText::linkLabel(c.url), c.label) << c.url;
  }
}

// The resource the bundle carries: every library the programs link, each with a licence text.
TEST(AcknowledgementResource, ListsTheLibrariesWeShipWithTheirLicences) {
  auto entries =
      Acknowledgement::load(std::string(TAVLO_BUNDLE_BIN) + "/../Resources/Acknowledgements.json");
  std::set<std::string> names;
  for (const auto& entry : entries) {
    names.insert(entry.name);
    EXPECT_FALSE(entry.licence.empty()) << entry.name;
    // A length above 500 bytes rules out a bare licence name standing in for its text.
    EXPECT_GT(entry.text.size(), 500u) << entry.name;
    EXPECT_TRUE(LicenceText::linkLabel(entry.url)) << entry.name;
  }
  // The name is an entry's identity, so a repeated one would make the set smaller than the list.
  EXPECT_EQ(names.size(), entries.size());
  // A file that failed to load gives no entries, which passes every check above; only these
  // lookups catch it.
  for (const char* library : {"Boost", "OpenSSL", "Qt", "nlohmann/json", "x265", "libarchive",
                              "nghttp2", "zlib", "libplist", "libxcb", "FFmpeg"}) {
    EXPECT_TRUE(names.count(library)) << library;
  }
}

}  // namespace
}  // namespace tavlo
