#include "Mac/Terminal/Backends/VtFormatter.h"

#include <functional>

namespace tavlo::vt {
namespace {

// Appends `c` as one to four UTF-8 bytes: U+6587 becomes E6 96 87. A value of 0x110000 or more
// adds nothing.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Appends SGR parameters, each led by ";" because sgr() has already written a 0. For a foreground
// (30, 90, 38), index 3 gives ";33", index 9 gives ";91" and index 200 gives ";38;5;200".
void appendColor(std::string& out, const Color& color, int base, int bright, int extended) {
  switch (color.kind) {
    // The leading 0 in sgr() has already selected the default colour.
    case Color::Kind::standard:
      return;
    case Color::Kind::indexed:
      if (color.index < 8)
        out += ";" + std::to_string(base + color.index);
      else if (color.index < 16)
        out += ";" + std::to_string(bright + color.index - 8);
      else
        out += ";" + std::to_string(extended) + ";5;" + std::to_string(color.index);
      return;
    case Color::Kind::rgb:
      out += ";" + std::to_string(extended) + ";2;" + std::to_string(color.red) + ";" +
             std::to_string(color.green) + ";" + std::to_string(color.blue);
      return;
  }
}

// Text of an OSC string: without the controls that would end or break it.
std::string printable(std::string_view text) {
  std::string out;
  // Bytes from 0x80 up are kept, so UTF-8 text survives; without the cast a signed char would make
  // them negative and drop them.
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out.push_back(c);
  return out;
}

}  // namespace

// Starts from a reset, so the result replaces whatever style was active and callers needn't undo
// the old one. Bold on indexed colour 1 gives "\x1b[0;1;31m".
std::string Formatter::sgr(const Style& style) {
  std::string out = "\x1b[0";
  if (style.bold) out += ";1";
  if (style.italic) out += ";3";
  if (style.underline == 1) out += ";4";
  if (style.underline == 2) out += ";21";
  if (style.underline == 3) out += ";4:3";
  if (style.blink) out += ";5";
  if (style.reverse) out += ";7";
  if (style.strike) out += ";9";
  if (style.font > 0) out += ";" + std::to_string(10 + style.font);
  appendColor(out, style.fg, 30, 90, 38);
  appendColor(out, style.bg, 40, 100, 48);
  out += "m";
  return out;
}

std::string Formatter::format() const {
  const Terminal& t = terminal_;
  const bool styles = extras_ & kStyles;
  std::string out = "\x1b[0m\x1b[r\x1b[H\x1b[2J";
  Style current;

  // One line of cells, without its trailing blank default cells.
  auto line = [&](int cols, const std::function<Cell(int)>& cellAt) {
    std::vector<Cell> cells;
    cells.reserve(cols);
    for (int col = 0; col < cols; ++col) cells.push_back(cellAt(col));
    // Trailing blanks can go because the target cells were already cleared. With styles on, a
    // blank with a style of its own stays, since its background or underline may show.
    int end = cols;
    while (end > 0 && cells[end - 1].chars.empty() && cells[end - 1].width == 1 &&
           (!styles || cells[end - 1].style == Style{}))
      --end;
    for (int col = 0; col < end; ++col) {
      const Cell& cell = cells[col];
      if (cell.width == 0) continue;  // the right half of a double-width character
      if (styles && cell.style != current) {
        out += sgr(cell.style);
        current = cell.style;
      }
      if (cell.chars.empty()) {
        out.push_back(' ');
      } else {
        for (char32_t c : cell.chars) appendUtf8(out, c);
      }
    }
  };
  auto newline = [&] {
    // The style is dropped before the line feed: a terminal that scrolls may fill the new line
    // with the current background colour.
    if (current != Style{}) {
      out += "\x1b[0m";
      current = Style{};
    }
    out += "\r\n";
  };

  if (extras_ & kScrollback) {
    for (const auto& kept : t.scrollback()) {
      line(static_cast<int>(kept.size()), [&](int col) { return kept[col]; });
      newline();
    }
  }
  // With 24 rows and 100 kept lines, 100 + 23 line feeds are sent: 23 take the cursor to the
  // bottom row and the other 100 scroll exactly the kept lines out.
  if (t.altScreen()) {
    // The scrollback scrolls up out of the main screen before the alternate screen shows.
    if ((extras_ & kScrollback) && !t.scrollback().empty())
      for (int row = 1; row < t.rows(); ++row) out += "\r\n";
    out += "\x1b[?1049h\x1b[H\x1b[2J";
  }
  // Line breaks go between rows, not after the last, where one would scroll the top row away.
  for (int row = 0; row < t.rows(); ++row) {
    if (row > 0) newline();
    if (t.doubleWidth(row)) out += "\x1b#6";
    line(t.cols(), [&](int col) { return t.cell(row, col); });
  }
  if (current != Style{}) out += "\x1b[0m";

  // Rows count from 0 here and from 1 in the sequence: 2 to 9 becomes "3;10r". Setting the region
  // homes the cursor, and setting tab stops moves it along the first row, so both precede the
  // cursor's placement.
  auto region = t.scrollRegion();
  if ((extras_ & kScrollRegion) && region)
    out +=
        "\x1b[" + std::to_string(region->top + 1) + ";" + std::to_string(region->bottom + 1) + "r";
  if (extras_ & kTabStops) {
    auto stops = t.tabStops();
    std::vector<int> usual;
    for (int col = 0; col < t.cols(); col += 8) usual.push_back(col);
    if (stops != usual) {
      out += "\x1b[3g";
      for (int col : stops) out += "\x1b[1;" + std::to_string(col + 1) + "H\x1bH";
    }
  }
  auto cursor = t.cursor();
  bool origin = false;
  if (extras_ & kModes) {
    // Origin mode counts only if the modes are written too; otherwise the replay never turns it on
    // and the cursor needs absolute rows.
    auto mode = t.modes().find("?6");
    origin = mode != t.modes().end() && mode->second;
  }
  auto moveCursor = [&] {
    int row = cursor.row;
    // Under origin mode rows count from the region's top: row 6 in a region starting at 4 is sent
    // as 3.
    if (origin && region) row -= region->top;
    out += "\x1b[" + std::to_string(row + 1) + ";" + std::to_string(cursor.col + 1) + "H";
  };
  if ((extras_ & kCursor) && !origin) {
    // A cursor waiting past the last column waits there again once the character before it is
    // printed anew (before the character sets, modes and links that would change it).
    const Cell at = t.cell(cursor.row, cursor.col);
    // In 80 columns this holds for a single-width cell at column 79 or a double-width one at 78.
    if (cursor.pendingWrap && at.width > 0 && cursor.col + at.width >= t.cols()) {
      moveCursor();
      if (styles && at.style != Style{}) out += sgr(at.style);
      if (at.chars.empty()) {
        out.push_back(' ');
      } else {
        for (char32_t c : at.chars) appendUtf8(out, c);
      }
      if (styles && at.style != Style{}) out += "\x1b[0m";
    } else {
      moveCursor();
    }
  }
  if (extras_ & kCharsets) {
    if (t.g0() != 'B') out += std::string("\x1b(") + t.g0();
    if (t.g1() != 'B') out += std::string("\x1b)") + t.g1();
    if (t.shiftedOut()) out += "\x0e";
  }
  if (extras_ & kModes) {
    for (const auto& [mode, on] : t.modes()) {
      if (mode == "=")
        out += on ? "\x1b=" : "\x1b>";
      else
        out += "\x1b[" + mode + (on ? "h" : "l");
    }
  }
  // Origin mode homes the cursor when it is set: the cursor's place comes after it.
  if ((extras_ & kCursor) && origin) moveCursor();
  if ((extras_ & kHyperlink) && t.hyperlink())
    out += "\x1b]8;" + printable(t.hyperlink()->params) + ";" + printable(t.hyperlink()->uri) +
           "\x1b\\";
  if ((extras_ & kTitle) && !t.title().empty()) out += "\x1b]2;" + printable(t.title()) + "\x1b\\";
  if (extras_ & kCursorLook) {
    if (!cursor.visible) out += "\x1b[?25l";
    if (cursor.shape != 1 || !cursor.blink) {
      int shape = std::clamp(cursor.shape, 1, 3);
      // Each shape has a blinking and a steady number: shape 2 gives 3 when blinking, 4 when
      // steady.
      out += "\x1b[" + std::to_string(shape * 2 - (cursor.blink ? 1 : 0)) + " q";
    }
  }
  // The pen comes last, as the resets written along with the text would wipe it.
  if ((extras_ & kPen) && t.pen() != Style{}) out += sgr(t.pen());
  return out;
}

}  // namespace tavlo::vt
