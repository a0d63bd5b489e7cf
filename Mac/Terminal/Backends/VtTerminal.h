#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo::vt {

// A colour as a terminal stores it: the default, one of 256 palette entries, or RGB.
struct Color {
  enum class Kind : uint8_t { standard, indexed, rgb };
  Kind kind = Kind::standard;
  uint8_t index = 0;
  uint8_t red = 0, green = 0, blue = 0;
  bool operator==(const Color&) const = default;
};

struct Style {
  bool bold = false;
  int underline = 0;  // 0 none, 1 single, 2 double, 3 curly
  bool italic = false;
  bool blink = false;
  bool reverse = false;
  bool strike = false;
  int font = 0;  // 0 to 9
  Color fg, bg;
  bool operator==(const Style&) const = default;
};

struct Cell {
  // The characters of the cell (a base and its combining marks); empty for a blank cell, and for
  // the right half of a double-width character.
  std::u32string chars;
  int width = 1;  // 2 for a double-width character, 0 for its right half
  Style style;
  bool operator==(const Cell&) const = default;
};

// An emulated VT terminal (libvterm's screen and state) with what libvterm does not report kept
// beside it by a small tracker of the byte stream: the scrolling region, the tab stops, the
// designated character sets and the shift between them, an open hyperlink, and the modes the
// formatter restores. Lines that scroll off the top are kept as scrollback up to a limit.
// While the alternate screen is shown, the main screen behind it is libvterm's alone: only its
// scrollback can be read.
// Not thread-safe: one thread at a time.
class Terminal {
 public:
  static constexpr int kMaxSide = 1000;
  static constexpr std::size_t kDefaultScrollback = 10000;

  // Nothing when either side is outside 1...kMaxSide.
  static std::unique_ptr<Terminal> make(int cols, int rows);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Feeds terminal output; a sequence may be cut anywhere between two calls.
  void write(std::string_view bytes);
  // Keeps at most `lines` of scrollback, dropping the oldest now and from then on.
  void setScrollbackLimit(std::size_t lines);

  int cols() const;
  int rows() const;
  Cell cell(int row, int col) const;
  const std::deque<std::vector<Cell>>& scrollback() const;
  // Whether row `row` is a double-width line (DECDWL).
  bool doubleWidth(int row) const;
  struct Cursor {
    int row = 0, col = 0;
    // The last column was just written: the next character goes to the start of the next line.
    bool pendingWrap = false;
    bool visible = true;
    bool blink = true;
    int shape = 1;  // 1 block, 2 underline, 3 bar
  };
  Cursor cursor() const;
  // The pen: the style the next printed character gets.
  Style pen() const;
  bool altScreen() const;
  const std::string& title() const;

  // From the tracker.
  struct Region {
    int top = 0, bottom = 0;  // rows, 0-based and inclusive
  };
  std::optional<Region> scrollRegion() const;  // none when the region is the whole screen
  std::vector<int> tabStops() const;           // columns, 0-based, ascending
  // Final bytes of the G0 and G1 designations ('B' US ASCII, '0' line drawing, 'A' UK), and
  // whether G1 is shifted in (SO).
  char g0() const;
  char g1() const;
  bool shiftedOut() const;
  struct Hyperlink {
    std::string params, uri;
  };
  const std::optional<Hyperlink>& hyperlink() const;
  // DEC private modes set away from their defaults ("?1", "?7", "?2004", ...) and ANSI modes
  // ("4", "20"), with their values; keypad application mode is "=".
  const std::map<std::string, bool>& modes() const;

  struct Impl;

 private:
  explicit Terminal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavlo::vt
