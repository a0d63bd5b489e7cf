/*
 * Pins the encoding helpers down with fixed examples and round trips: base64 and hex, UTF-8
 * checking and trimming, URL escaping, field splitting, number parsing and the byte order of
 * doubles. Inputs that hold a zero byte are built with an explicit length, since a plain literal
 * would end at it. Table-driven cases print their input on failure, so the failing row can be told
 * from the message. The tests share no state and can run in any order.
 */
#include "common/encoding.h"

#include <optional>
#include <vector>

#include <gtest/gtest.h>

namespace tavlo {
namespace {

// Lengths 0 to 69 meet each remainder modulo 3 many times, and with it each padding form.
TEST(Base64, RoundTripsEveryLengthInBothAlphabets) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << n;
    // Added after the checks, so the first round tests the empty string. The bytes start 250, 31
    // (287 - 256), 68 and do not repeat within the loop; those above 127 would show up sign
    // mistakes.
    bytes += char(n * 37 + 250);
  }
}

TEST(Base64, KnownVectors) {
  EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  // The 16 bits split into 62, 63 and a last group of four bits filled up with zeros to 60, which
  // gives "-", "_" and "8": both characters that differ from the standard alphabet are met.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64url_encode(std::string(24, 'x')).size(), 32u);
}

TEST(Base64, RefusesMalformedText) {
  // In order: padding missing, a blank inside, "=" in the middle, too much padding, and the
  // URL-safe alphabet. "Zm9=" has the right shape, but its last digit (61, binary 111101) leaves
  // two unused bits that are not zero, so two texts would otherwise decode to the same bytes.
  for (const char* bad : {"Zm8", "Zm9v YmFy", "Zm=8", "Z===", "Zm9=", "-_8="}) {
    EXPECT_FALSE(base64_decode(bad)) << bad;
  }
  // The standard alphabet is refused here just as the URL-safe one is above.
  EXPECT_FALSE(base64url_decode("+/8"));
  EXPECT_TRUE(base64url_decode("-_8"));
}

TEST(Hex, LowerCaseAndStrictDecode) {
  EXPECT_EQ(hex_lower(std::string("\x00\xab\xff", 3)), "00abff");
  // Decoding takes digits of either case, though encoding writes lower case only.
  EXPECT_EQ(hex_decode("00ABff"), std::string("\x00\xab\xff", 3));
  // An odd number of digits leaves half a byte over.
  EXPECT_FALSE(hex_decode("abc"));
  EXPECT_FALSE(hex_decode("zz"));
}

struct Utf8Case {
  const char* text;
  bool valid;
};
class Utf8Validity : public ::testing::TestWithParam<Utf8Case> {};
TEST_P(Utf8Validity, MatchesTheStandard) {
  EXPECT_EQ(is_valid_utf8(GetParam().text), GetParam().valid) << GetParam().text;
}
// Taken by arithmetic alone, the three commented four- and three- and two-byte forms would give
// U+002F, U+D800 and U+110000, so a decoder that only counts continuation bytes would let them
// through.
INSTANTIATE_TEST_SUITE_P(All, Utf8Validity,
                         ::testing::Values(Utf8Case{"plain", true}, Utf8Case{"caf\xc3\xa9", true},
                                           Utf8Case{"\xf0\x9f\x98\x80", true},
                                           Utf8Case{"\xc0\xaf", false},          // overlong
                                           Utf8Case{"\xed\xa0\x80", false},      // surrogate
                                           Utf8Case{"\xf4\x90\x80\x80", false},  // past U+10FFFF
                                           Utf8Case{"\xe2\x82", false},          // cut short
                                           Utf8Case{"\xff", false}));

TEST(Utf8, LossyReplacesEachBadByteAndPrefixNeverSplits) {
  // 0xff can start no sequence, so it alone becomes the three bytes of U+FFFD and both neighbours
  // stay.
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  std::string smile = "ab\xf0\x9f\x98\x80";
  // The text is 2 + 4 bytes long. A limit of 5 would cut the last character after its third byte,
  // so the prefix falls back to 2 bytes.
  EXPECT_EQ(utf8_prefix(smile, 5), "ab");
  EXPECT_EQ(utf8_prefix(smile, 6), smile);
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
}

TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim_white_space("  Anna \t\r\n"), "Anna");
  // The literal is split because a \x escape takes in every hex digit after it: the "A" of "Anna"
  // would become part of the escape.
  EXPECT_EQ(trim_white_space("\xC2\xA0\xE3\x80\x80"
                             "Anna Lee\xE2\x80\xA8"),
            "Anna Lee");
  // NEL between two blanks: the whole text is white space and nothing is left.
  EXPECT_EQ(trim_white_space(" \xC2\x85 "), "");
  EXPECT_EQ(trim_white_space(""), "");
  // A letter that ends in a continuation byte, and a bad byte, stop the trimming.
  EXPECT_EQ(trim_white_space(" caf\xC3\xA9 "), "caf\xC3\xA9");
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
  // Zero-width space and byte-order mark are not White_Space.
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx\xEF\xBB\xBF"), "\xE2\x80\x8Bx\xEF\xBB\xBF");
}

TEST(Utf8, CollapsesRunsOfUnicodeWhiteSpaceToOneBlank) {
  EXPECT_EQ(collapse_white_space("  Fix the\t\tparse \r\n step  "), "Fix the parse step");
  EXPECT_EQ(collapse_white_space("a\xC2\xA0\xE3\x80\x80"
                                 "b\xE2\x80\xA8"),
            "a b");
  // The bad byte is kept and still separates runs: the blanks before it vanish and the two after
  // it become one.
  EXPECT_EQ(collapse_white_space(" \xff  \xC3\xA9 "), "\xff \xC3\xA9");
  EXPECT_EQ(collapse_white_space(" \n "), "");
}

TEST(Utf8, FirstCharsCountsCharactersNotBytes) {
  EXPECT_EQ(utf8_first_chars("abc", 2), "ab");
  EXPECT_EQ(utf8_first_chars("abc", 5), "abc");
  // Two characters here are three bytes, as the first takes two.
  EXPECT_EQ(utf8_first_chars("\xC3\xA9t\xC3\xA9", 2), "\xC3\xA9t");
  EXPECT_EQ(utf8_first_chars("\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_first_chars("\xff\xfe\xfd", 2), "\xff\xfe");
}

TEST(PercentDecode, DecodesEscapesAndKeepsBrokenOnes) {
  // An escaped slash comes out as a plain one and can no longer be told from a real separator.
  EXPECT_EQ(percent_decode("/api/fs%2Fget"), "/api/fs/get");
  EXPECT_EQ(percent_decode("a+b%20c", true), "a b c");
  EXPECT_EQ(percent_decode("a+b"), "a+b");
  EXPECT_EQ(percent_decode("100%"), "100%");
  // "%zz" has no hex digits and "%4" ends too soon; both stay as they are.
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
}

struct UrlTextCase {
  const char* text;
  bool allowed;
};
class UrlText : public ::testing::TestWithParam<UrlTextCase> {};
TEST_P(UrlText, AllowsOnlyUrlCharactersAndCompleteEscapes) {
  EXPECT_EQ(is_url_text(GetParam().text), GetParam().allowed) << GetParam().text;
}
// The letter written as "%C3%A9" is allowed while its raw bytes are refused. The empty text
// passes, as it holds nothing forbidden.
INSTANTIATE_TEST_SUITE_P(All, UrlText,
                         ::testing::Values(UrlTextCase{"/api/fs/list?path=%2Fhome&x=a+b", true},
                                           UrlTextCase{"/-._~!$&'()*+,;=:@/?", true},
                                           UrlTextCase{"", true}, UrlTextCase{"/a%2f%C3%A9", true},
                                           UrlTextCase{"/a b", false},
                                           UrlTextCase{"/a#frag", false},
                                           UrlTextCase{"/100%", false}, UrlTextCase{"/%4", false},
                                           UrlTextCase{"/%zz", false}, UrlTextCase{"/a\\b", false},
                                           UrlTextCase{"/\xc3\xa9", false},
                                           UrlTextCase{"/a\x7f", false}, UrlTextCase{"/[x]", false},
                                           UrlTextCase{"/\"q\"", false}));

TEST(PercentEncode, KeepsUnreservedAndChosenCharactersAndEscapesTheRest) {
  EXPECT_EQ(percent_encode("Az09-._~"), "Az09-._~");
  EXPECT_EQ(percent_encode("a b/c,d"), "a%20b%2Fc%2Cd");
  EXPECT_EQ(percent_encode("a b/c,d", ","), "a%20b%2Fc,d");
  // The length of 4 keeps the zero byte and the "%" after it. "%" itself must become "%25", or
  // decoding would read it as the start of an escape.
  EXPECT_EQ(percent_encode(std::string("\xc3\xa9\x00%", 4)), "%C3%A9%00%25");
  EXPECT_EQ(percent_decode(percent_encode("Studio's Mac & more")), "Studio's Mac & more");
}

TEST(SplitFields, RunsBetweenSeparatorsWithNoneEmpty) {
  using Fields = std::vector<std::string_view>;
  EXPECT_EQ(split_fields("  123   0.5 \t456 ", " \t"), (Fields{"123", "0.5", "456"}));
  EXPECT_EQ(split_fields("a", " "), (Fields{"a"}));
  // Separators alone give no fields, not one empty field.
  EXPECT_EQ(split_fields(" \t ", " \t"), Fields{});
  EXPECT_EQ(split_fields("", " "), Fields{});
}

TEST(ParseNumber, ReadsOnlyAWholeText) {
  EXPECT_EQ(parse_number<int32_t>("-42"), -42);
  EXPECT_EQ(parse_number<double>("12.5"), 12.5);
  EXPECT_EQ(parse_number<int64_t>("9223372036854775807"), INT64_MAX);
  // std::from_chars skips no leading blank and takes no "+", unlike strtol. The last text is one
  // more than the largest int32_t.
  for (const char* text : {"", " 1", "1 ", "1x", "+1", "2147483648"}) {
    EXPECT_EQ(parse_number<int32_t>(text), std::nullopt) << text;
  }
}

TEST(PlainUnsigned, DigitsWithAnOptionalPlusUpToTheLimit) {
  struct Case {
    const char* text;
    uint64_t max;
    std::optional<uint64_t> value;
  };
  // The limit is inclusive and leading zeros do not count against it. 18446744073709551616 is
  // 2^64, which a sum in uint64_t would wrap to 0, so overflow has to be caught before the
  // comparison with `max`.
  for (const auto& c : std::vector<Case>{{"42", 100, 42},
                                         {"+42", 100, 42},
                                         {"0042", 100, 42},
                                         {"100", 100, 100},
                                         {"101", 100, std::nullopt},
                                         {"4294967295", 4294967295u, 4294967295u},
                                         {"4294967296", 4294967295u, std::nullopt},
                                         {"18446744073709551615", UINT64_MAX, UINT64_MAX},
                                         {"18446744073709551616", UINT64_MAX, std::nullopt},
                                         {"-1", 100, std::nullopt},
                                         {"+", 100, std::nullopt},
                                         {"", 100, std::nullopt},
                                         {" 1", 100, std::nullopt},
                                         {"1 ", 100, std::nullopt},
                                         {"++1", 100, std::nullopt}}) {
    EXPECT_EQ(parse_plain_unsigned(c.text, c.max), c.value) << c.text;
  }
}

}  // namespace
TEST(BigEndianDouble, EightBytesMostSignificantFirstAndBack) {
  std::string bytes = big_endian_double(1.5);
  // 1.5 has sign 0, biased exponent 1023 (0x3ff) and only the top fraction bit set, which gives 3f
  // f8 and six zero bytes.
  EXPECT_EQ(bytes, std::string("\x3f\xf8\0\0\0\0\0\0", 8));
  EXPECT_EQ(from_big_endian_double(bytes), 1.5);
  // Exact equality is right even for a value with no exact binary form, because the same 64 bits
  // must come back.
  EXPECT_EQ(from_big_endian_double(big_endian_double(1'800'000'000.123456)), 1'800'000'000.123456);
}

}  // namespace tavlo
