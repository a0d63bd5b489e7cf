/*
 * Draws input into one terminal, formats it with all extras, writes the result into a second
 * terminal of the same size and compares the two through their accessors. Both then get the same
 * further output and are compared again, which brings out state the first comparison does not look
 * at, such as a cursor waiting past the last column. Two single tests cover a shortened scrollback
 * and a rendering without extras.
 */
#include "Mac/Terminal/Backends/VtFormatter.h"

#include <gtest/gtest.h>

namespace tavlo::vt {
namespace {

// A written space and a cell never written look the same on screen.
Cell shown(Cell cell) {
  // Clears the text only. The style stays, so a blank with a blue background still has to meet one
  // with the same background.
  if (cell.chars == U" ") cell.chars.clear();
  return cell;
}

// Characters outside ASCII come out as hex code points such as U+4e2d, and std::dec has to follow
// or the width after them would print in hex. The ESC that starts the SGR is cut off, so the style
// appears as text.
void PrintTo(const Cell& cell, std::ostream* out) {
  *out << "'";
  for (char32_t c : cell.chars) {
    if (c < 0x80)
      *out << static_cast<char>(c);
    else
      *out << "U+" << std::hex << static_cast<uint32_t>(c) << std::dec;
  }
  *out << "' width " << cell.width << " style " << Formatter::sgr(cell.style).substr(1);
}

// Everything a terminal reports must be the same in both.
void expectSame(const Terminal& source, const Terminal& copy) {
  // The sizes come first and are fatal: a failed ASSERT returns from this function, so the loops
  // below do not run over grids of different shape.
  ASSERT_EQ(source.rows(), copy.rows());
  ASSERT_EQ(source.cols(), copy.cols());
  for (int row = 0; row < source.rows(); ++row) {
    EXPECT_EQ(source.doubleWidth(row), copy.doubleWidth(row)) << "row " << row;
    for (int col = 0; col < source.cols(); ++col) {
      Cell a = shown(source.cell(row, col));
      Cell b = shown(copy.cell(row, col));
      EXPECT_EQ(a, b) << "row " << row << " col " << col;
    }
  }
  // Fatal as well, since the loop indexes both deques by the source's line numbers.
  ASSERT_EQ(source.scrollback().size(), copy.scrollback().size());
  for (std::size_t line = 0; line < source.scrollback().size(); ++line)
    for (std::size_t col = 0; col < source.scrollback()[line].size(); ++col)
      EXPECT_EQ(shown(source.scrollback()[line][col]), shown(copy.scrollback()[line][col]))
          << "scrollback line " << line << " col " << col;
  auto a = source.cursor();
  auto b = copy.cursor();
  EXPECT_EQ(a.row, b.row);
  EXPECT_EQ(a.col, b.col);
  EXPECT_EQ(a.visible, b.visible);
  EXPECT_EQ(a.blink, b.blink);
  EXPECT_EQ(a.shape, b.shape);
  EXPECT_EQ(source.pen(), copy.pen());
  EXPECT_EQ(source.altScreen(), copy.altScreen());
  EXPECT_EQ(source.title(), copy.title());
  // Presence is compared on its own and the fields only if both sides have a region, because
  // dereferencing an empty optional is undefined. The hyperlink below follows the same pattern.
  EXPECT_EQ(source.scrollRegion().has_value(), copy.scrollRegion().has_value());
  if (source.scrollRegion() && copy.scrollRegion()) {
    EXPECT_EQ(source.scrollRegion()->top, copy.scrollRegion()->top);
    EXPECT_EQ(source.scrollRegion()->bottom, copy.scrollRegion()->bottom);
  }
  EXPECT_EQ(source.tabStops(), copy.tabStops());
  EXPECT_EQ(source.g0(), copy.g0());
  EXPECT_EQ(source.g1(), copy.g1());
  EXPECT_EQ(source.shiftedOut(), copy.shiftedOut());
  EXPECT_EQ(source.hyperlink().has_value(), copy.hyperlink().has_value());
  if (source.hyperlink() && copy.hyperlink()) {
    EXPECT_EQ(source.hyperlink()->params, copy.hyperlink()->params);
    EXPECT_EQ(source.hyperlink()->uri, copy.hyperlink()->uri);
  }
  EXPECT_EQ(source.modes(), copy.modes());
}

// A screen drawn by `input`, then `later` output that depends on the state the rendering must
// carry (the pen, the region, tab stops, character sets, modes).
struct RenderCase {
  const char* name;
  int cols, rows;
  std::string input;
  std::string later;
};

// GoogleTest finds this overload through the type's namespace and prints the name instead of the
// raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* out) {
  *out << c.name;
}

class Rendering : public ::testing::TestWithParam<RenderCase> {};

TEST_P(Rendering, ReproducesTheScreenInAFreshTerminal) {
  const auto& c = GetParam();
  auto source = Terminal::make(c.cols, c.rows);
  ASSERT_TRUE(source);
  source->write(c.input);
  Formatter formatter(*source);
  formatter.setExtras(Formatter::kAllExtras);
  std::string rendered = formatter.format();

  auto copy = Terminal::make(c.cols, c.rows);
  copy->write(rendered);
  {
    SCOPED_TRACE("after the rendering");
    expectSame(*source, *copy);
  }
  // From here on both get identical bytes, so a new difference comes from state the rendering did
  // not carry. In FullRows, fifteen letters fill 5 by 3 cells and leave the cursor waiting; the p
  // must then scroll abcde off the top and land at the start of the last row.
  source->write(c.later);
  copy->write(c.later);
  {
    SCOPED_TRACE("after later output");
    expectSame(*source, *copy);
  }
}

// Each line ends in a line break, so the cursor stops on an empty line below them: 25 lines use 26
// rows, and on a screen of 4 the first 22 scroll off. The colour is not reset, so the last one
// stays in the pen.
std::string manyLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) + "\r\n";
  return out;
}

// LastColumnWithoutWrapping reaches column 5 by a cursor move, so the p overwrites the e, where in
// FullRows it wraps. In NoWrapAtTheEdge the letters from f on overwrite each other in the sixth
// column, and l ends up there. The lambda makes the case name part of the test name, so names must
// be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Screens, Rendering,
    ::testing::Values(
        RenderCase{"Empty", 20, 5, "", "hello"},
        RenderCase{"Styles", 40, 6,
                   "\x1b[1mbold\x1b[0m \x1b[3mitalic\x1b[23m \x1b[4mu\x1b[21md\x1b[4:3mc\x1b[24m "
                   "\x1b[5mblink\x1b[7mrev\x1b[9mstrike\x1b[0m\r\n\x1b[12mfont\x1b[10m "
                   "\x1b[31;42mred\x1b[91;102mbright\x1b[38;5;200;48;5;17mindexed"
                   "\x1b[38;2;1;2;3;48;2;250;128;0mrgb\x1b[0m",
                   "\x1b[Knext"},
        RenderCase{"PenCarriesOn", 20, 3, "\x1b[1;35;44mstill ", "on"},
        RenderCase{"ErasedWithBackground", 20, 4, "\x1b[44m\x1b[2K\x1b[0mtext\x1b[41m\x1b[K", "x"},
        RenderCase{"WideAndCombining", 12, 3,
                   "\xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \xf0\x9f\x98\x80!", "\xe5\xad\x97"},
        // The cursor waits past the last column: the next character goes to a new line.
        RenderCase{"FullRows", 5, 3, "abcdefghijklmno", "p"},
        RenderCase{"FullRowsThenStyle", 5, 3, "abcdefghijklmno\x1b[1m", "p"},
        RenderCase{"WideCharacterAtTheEdge", 6, 3, "abcd\xe4\xb8\xad", "p"},
        RenderCase{"LastColumnWithoutWrapping", 5, 3, "abcdefghij\x1b[1;5H", "p"},
        RenderCase{"CursorInTheMiddle", 30, 8, "top\x1b[5;12Hmid\x1b[3;4H", "X"},
        RenderCase{"Scrollback", 15, 4, manyLines(25), "after\r\n"},
        RenderCase{"AltScreen", 20, 5, manyLines(8) + "\x1b[?1049h\x1b[2;3Hfull screen app",
                   "\x1b[4;1Hmore"},
        RenderCase{"HiddenCursorAndShape", 20, 3, "\x1b[?25l\x1b[6 qx", "y"},
        RenderCase{"ScrollRegionAndOrigin", 20, 8,
                   "one\r\ntwo\r\nthree\x1b[3;6r\x1b[?6h\x1b[2;2Hin",
                   "\x1b[1;1H\n\n\n\n\nscrolled"},
        RenderCase{"TabStops", 40, 3, "\x1b[3g\x1b[1;5H\x1bH\x1b[1;13H\x1bH\x1b[2;1H", "\ta\tb\tc"},
        RenderCase{"Charsets", 20, 3, "\x1b)0\x0eqqq\x0f|\x0e", "qx"},
        RenderCase{"UkCharset", 20, 3, "\x1b(A#", "#"},
        RenderCase{"Hyperlink", 30, 3, "\x1b]8;id=1;https://example.invalid/\x1b\\link",
                   "\x1b]8;;\x1b\\"},
        RenderCase{"TitleAndModes", 20, 3,
                   "\x1b]2;build logs\x07\x1b[?1h\x1b=\x1b[?2004h\x1b[?1000h\x1b[?1006h\x1b[4h"
                   "\x1b[?7labc",
                   "\x1b[1;1HZ"},
        RenderCase{"NoWrapAtTheEdge", 6, 3, "\x1b[?7labcdefghij", "kl"},
        RenderCase{"DoubleWidthLine", 20, 3, "\x1b#6wide\r\nnarrow", "!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Rendering, KeepsOnlyTheScrollbackLimit) {
  auto source = Terminal::make(10, 3);
  source->write(manyLines(40));
  source->setScrollbackLimit(5);
  ASSERT_EQ(source->scrollback().size(), 5u);
  Formatter formatter(*source);
  formatter.setExtras(Formatter::kAllExtras);
  // The copy keeps the default limit, so it ends up with five lines only if the rendering writes
  // no more than those.
  auto copy = Terminal::make(10, 3);
  copy->write(formatter.format());
  expectSame(*source, *copy);
}

TEST(Rendering, ExtrasLeftOutAreNotWritten) {
  auto source = Terminal::make(20, 4);
  source->write(manyLines(6) + "\x1b]2;title\x07\x1b[31mred\x1b[2;3r\x1b)0");
  Formatter formatter(*source);
  formatter.setExtras(0);
  std::string plain = formatter.format();
  EXPECT_EQ(plain.find("\x1b[3"), std::string::npos) << "no colours";
  EXPECT_EQ(plain.find("line 0"), std::string::npos) << "no scrollback";
  EXPECT_EQ(plain.find("title"), std::string::npos);
  EXPECT_EQ(plain.find("\x1b)0"), std::string::npos);
  EXPECT_NE(plain.find("red"), std::string::npos) << "the screen's text is always there";
}

}  // namespace
}  // namespace tavlo::vt
