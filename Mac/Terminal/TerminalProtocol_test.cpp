/*
 * Pins down how terminal payloads are parsed and how input split across frames is rejoined. The
 * open cases run from a table through one parameterized test, which compares every field of the
 * result, so a case also proves that the keys it leaves out keep their defaults. The Utf8Carry
 * tests feed successive frames to one object and check both what comes out and what is held back.
 */
#include "Mac/Terminal/TerminalProtocol.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

constexpr std::string_view kHome = "/Users/ann";

struct OpenCase {
  // Becomes part of the test's name, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  const char* payload;
  // An empty optional means the key must read as absent, which differs from an empty string.
  std::optional<std::string> session;
  VazPlacement::Kind placement;
  std::string tabSession;
  std::optional<std::string> cwd;
  int cols;
  int rows;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in place of the
// struct's raw bytes.
void PrintTo(const OpenCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseOpen : public ::testing::TestWithParam<OpenCase> {};

TEST_P(ParseOpen, ReadsKeysWithDefaults) {
  const OpenCase& c = GetParam();
  OpenRequest request = parseOpen(c.payload, kHome);
  EXPECT_EQ(request.session, c.session);
  EXPECT_EQ(request.placement.kind, c.placement);
  EXPECT_EQ(request.placement.session, c.tabSession);
  EXPECT_EQ(request.cwd, c.cwd);
  EXPECT_EQ(request.cols, c.cols);
  EXPECT_EQ(request.rows, c.rows);
}

using Kind = VazPlacement::Kind;
// Sizes show the clamping: 99999999999 is held at 65535 and -4 at 0, while 30.5 is no whole number
// and falls back to 24. Only the "~" character itself is replaced, so "~bob" becomes
// "/Users/annbob", and a "~" further into a path stays.
INSTANTIATE_TEST_SUITE_P(
    All, ParseOpen,
    ::testing::Values(
        OpenCase{"NotJson", "\x01zz", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"NotAnObject", "[1,2]", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"Empty", "", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"Session", R"({"session":"1a2b3c4d"})", "1a2b3c4d", Kind::iPhone, "", {}, 80, 24},
        OpenCase{"SessionNotString", R"({"session":7})", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"TildeAlone", R"({"cwd":"~"})", {}, Kind::iPhone, "", "/Users/ann", 80, 24},
        OpenCase{"TildeSlash",
                 R"({"cwd":"~/src/app"})",
                 {},
                 Kind::iPhone,
                 "",
                 "/Users/ann/src/app",
                 80,
                 24},
        OpenCase{"TildeWord", R"({"cwd":"~bob"})", {}, Kind::iPhone, "", "/Users/annbob", 80, 24},
        OpenCase{"PlainCwd", R"({"cwd":"/tmp/~x"})", {}, Kind::iPhone, "", "/tmp/~x", 80, 24},
        OpenCase{"CwdNumber", R"({"cwd":5})", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"TabWinsOverNew",
                 R"({"vazSession":"s1","newSession":true})",
                 {},
                 Kind::tab,
                 "s1",
                 {},
                 80,
                 24},
        OpenCase{"NewSession", R"({"newSession":true})", {}, Kind::newSession, "", {}, 80, 24},
        OpenCase{"NewSessionFalse", R"({"newSession":false})", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"NewSessionNotBool", R"({"newSession":1})", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{"Size", R"({"cols":132,"rows":50})", {}, Kind::iPhone, "", {}, 132, 50},
        OpenCase{"SizeStrings", R"({"cols":"132","rows":"50"})", {}, Kind::iPhone, "", {}, 80, 24},
        OpenCase{
            "SizeWholeFloat", R"({"cols":100.0,"rows":30.5})", {}, Kind::iPhone, "", {}, 100, 24},
        OpenCase{"SizeOutOfRange",
                 R"({"cols":99999999999,"rows":-4})",
                 {},
                 Kind::iPhone,
                 "",
                 {},
                 65535,
                 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Each key falls back by itself: the string "100" gives 80 columns while the valid 40 rows are
// kept.
TEST(ParseResize, WrongTypesTakeDefaults) {
  ResizeRequest stringCols = parseResize(R"({"cols":"100","rows":40})");
  EXPECT_EQ(stringCols.cols, 80);
  EXPECT_EQ(stringCols.rows, 40);
  ResizeRequest none = parseResize("not json");
  EXPECT_EQ(none.cols, 80);
  EXPECT_EQ(none.rows, 24);
}

// A JSON null counts as a wrong type, just like a number, and leaves the field empty.
TEST(ParseClose, SessionAndWindowMustBeStrings) {
  CloseRequest both = parseClose(R"({"session":"block:9","window":"w2"})");
  EXPECT_EQ(both.session, "block:9");
  EXPECT_EQ(both.window, "w2");
  CloseRequest wrong = parseClose(R"({"session":12,"window":null})");
  EXPECT_FALSE(wrong.session);
  EXPECT_FALSE(wrong.window);
}

// Every way of cutting a text into two input frames gives the whole text back, and no write
// carries half a character.
TEST(Utf8Carry, SplitCharactersArriveWhole) {
  // The literal is broken before "b" and "c" because both are hex digits and would otherwise be
  // read as part of the preceding escape.
  const std::string text =
      "a\xC3\xA9"
      "b\xE2\x82\xAC"
      "c\xF0\x9F\x98\x80";  // a é b € c 😀
  // Includes both ends, so an empty first or second frame is covered. With the cut at 5, the first
  // write is "aéb" and the lone E2 waits for 82 AC in the second.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    Utf8Carry carry;
    std::string first = carry.take(text.substr(0, cut));
    std::string second = carry.take(text.substr(cut));
    EXPECT_EQ(first + second, text) << "cut at " << cut;
    // Each write ends on a character boundary: appending ASCII keeps it valid UTF-8.
    for (const std::string* part : {&first, &second}) {
      // Steps back over continuation bytes until i is just past the lead byte. For "aé", three
      // bytes long, i stops at 2, the lead is C3, and 3 - 1 = 2 bytes matches its length.
      std::size_t i = part->size();
      while (i > 0 && (static_cast<unsigned char>((*part)[i - 1]) & 0xC0) == 0x80) --i;
      if (i > 0) {
        auto lead = static_cast<unsigned char>((*part)[i - 1]);
        std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        EXPECT_EQ(part->size() - (i - 1), length) << "cut at " << cut;
      }
    }
  }
}

// One carry serves all the steps, so their order matters: a tail left by one call is put in front
// of the next.
TEST(Utf8Carry, BytesThatAreNotUtf8PassUnchanged) {
  Utf8Carry carry;
  // Escape sequences, a stray continuation byte and an impossible lead byte are not held back.
  EXPECT_EQ(carry.take("\x1b[A"), "\x1b[A");
  EXPECT_EQ(carry.take("x\x80"), "x\x80");
  EXPECT_EQ(carry.take("\xFF"), "\xFF");
  // A cut sequence that the next frame does not continue is written as it came.
  EXPECT_EQ(carry.take("\xC3"), "");
  EXPECT_EQ(carry.take("z"), "\xC3z");
  // reset() forgets a held tail (the connection moved to another terminal).
  EXPECT_EQ(carry.take("\xE2\x82"), "");
  // Without this the held E2 82 would come out ahead of "q".
  carry.reset();
  EXPECT_EQ(carry.take("q"), "q");
}

}  // namespace
}  // namespace tavlo
