/*
 * Emulates a terminal by running one byte stream through two readers: libvterm, which holds the
 * cells, cursor and pen, and a tokenizer that notes what the accessors need besides. write() walks
 * the bytes through the tokenizer and hands them to libvterm in pieces, because some steps must
 * see the cursor exactly where it stood before a given byte. During those feeds libvterm calls
 * back with lines that leave the screen and with changed properties. When write() returns, both
 * readers have consumed the same bytes, and the accessors combine their states.
 */
#include "Mac/Terminal/Backends/VtTerminal.h"

#include <algorithm>
#include <charconv>
#include <set>

#include <vterm.h>

namespace tavlo::vt {
namespace {

// The default flag has to be tested first: libvterm keeps it beside the indexed or RGB kind, so a
// default colour also carries a concrete value that would otherwise be taken for a chosen one.
Color colorOf(const VTermColor& color, bool isDefault) {
  Color out;
  if (isDefault) return out;
  if (VTERM_COLOR_IS_INDEXED(&color)) {
    out.kind = Color::Kind::indexed;
    out.index = color.indexed.idx;
  } else {
    out.kind = Color::Kind::rgb;
    out.red = color.rgb.red;
    out.green = color.rgb.green;
    out.blue = color.rgb.blue;
  }
  return out;
}

Cell cellOf(const VTermScreenCell& cell) {
  Cell out;
  // libvterm marks the right half of a wide character with -1 in the first slot. It becomes width
  // 0 without text, but still gets its style below.
  if (cell.chars[0] == static_cast<uint32_t>(-1)) {
    out.width = 0;
  } else {
    // The list ends at the first zero or at the slot limit, so a completely filled cell has no
    // terminator.
    for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i]; ++i)
      out.chars.push_back(static_cast<char32_t>(cell.chars[i]));
    out.width = cell.width;
  }
  out.style.bold = cell.attrs.bold;
  out.style.underline = cell.attrs.underline;
  out.style.italic = cell.attrs.italic;
  out.style.blink = cell.attrs.blink;
  out.style.reverse = cell.attrs.reverse;
  out.style.strike = cell.attrs.strike;
  out.style.font = cell.attrs.font;
  out.style.fg = colorOf(cell.fg, VTERM_COLOR_IS_DEFAULT_FG(&cell.fg));
  out.style.bg = colorOf(cell.bg, VTERM_COLOR_IS_DEFAULT_BG(&cell.bg));
  return out;
}

// DEC private modes the tracker keeps, with their values after a reset. The cursor's visibility
// and the alternate screen are libvterm's own properties.
const std::map<int, bool> kPrivateModes = {
    {1, false},    {6, false},    {7, true},     {1000, false}, {1002, false}, {1003, false},
    {1004, false}, {1005, false}, {1006, false}, {1015, false}, {2004, false}};
// Both are off after a reset, which is why csi() passes false as their standard value.
const std::set<int> kAnsiModes = {4, 20};

// Splits CSI parameters at semicolons, with -1 for a missing one: "3;6" gives {3, 6}, ";6" gives
// {-1, 6} and an empty text gives {-1}, so there is at least one entry. Only the part before a
// colon counts. A number too large for int stays -1, because from_chars leaves the value alone on
// overflow.
std::vector<int> parameters(std::string_view text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    part = part.substr(0, part.find(':'));
    int value = -1;  // missing
    if (!part.empty()) {
      std::from_chars(part.data(), part.data() + part.size(), value);
    }
    out.push_back(value);
    start = end + 1;
  }
  return out;
}

}  // namespace

// libvterm gets the address of this object as the user pointer of its callbacks, so the object
// must stay in place while vt lives. Moving the unique_ptr that owns it is fine.
struct Terminal::Impl {
  VTerm* vt = nullptr;
  VTermScreen* screen = nullptr;
  VTermState* state = nullptr;
  int cols = 0, rows = 0;

  std::deque<std::vector<Cell>> scrollback;
  std::size_t scrollbackLimit = kDefaultScrollback;
  // setProperty() keeps only visibility, blinking and shape current here; cursor() fills in the
  // place and the waiting state on a copy.
  Cursor cursorLook;
  bool alt = false;
  std::string title;

  // The tracker: a VT tokenizer that follows the same bytes as libvterm.
  enum class Scan { ground, escape, csi, osc, oscEscape, string, stringEscape };
  Scan scan = Scan::ground;
  std::string sequence;  // what the current escape, CSI or OSC has collected
  std::optional<Region> region;
  // One flag per column, so an index has to be below cols.
  std::vector<bool> tabs;
  char g0 = 'B', g1 = 'B';
  bool shifted = false;
  std::optional<Hyperlink> link;
  // Holds only modes that differ from their standard value; a missing key means the standard one.
  std::map<std::string, bool> modes;
  bool pendingWrap = false;

  ~Impl() {
    if (vt) vterm_free(vt);
  }

  // Runs at creation, where it also gives tabs its size, and again on ESC c and DECSTR. The stops
  // go back to columns 0, 8, 16 and so on. An open hyperlink is not touched here; ESC c closes it
  // separately.
  void resetTracker() {
    region.reset();
    tabs.assign(cols, false);
    for (int col = 0; col < cols; col += 8) tabs[col] = true;
    g0 = g1 = 'B';
    shifted = false;
    modes.clear();
  }

  // Removing a mode that is back at its standard value makes equal states give equal maps: "?7l"
  // stores "?7" as false, and "?7h" erases it, since wrapping is on by default.
  void setMode(std::string key, bool on, bool standard) {
    if (on == standard)
      modes.erase(key);
    else
      modes[std::move(key)] = on;
  }

  // The answer fits the sequence at hand only if libvterm has been fed every byte before it, which
  // write() sees to. The clamp keeps the result a valid index into tabs.
  int cursorCol() const {
    VTermPos pos;
    vterm_state_get_cursorpos(state, &pos);
    return std::clamp(pos.col, 0, cols - 1);
  }

  // Takes a finished escape sequence without its ESC, the final byte last: "(0" sets g0 to '0' and
  // ")A" sets g1 to 'A'. Other sequences with intermediates fall through without effect.
  void escape(std::string_view body) {
    if (body.empty()) return;
    char final = body.back();
    std::string_view intermediates = body.substr(0, body.size() - 1);
    if (intermediates.empty()) {
      if (final == 'H') {
        tabs[cursorCol()] = true;
      } else if (final == 'c') {
        resetTracker();
        link.reset();
      } else if (final == '=') {
        setMode("=", true, false);
      } else if (final == '>') {
        setMode("=", false, false);
      }
      return;
    }
    if (intermediates.size() == 1 && (final == '0' || final == 'A' || final == 'B')) {
      if (intermediates[0] == '(') g0 = final;
      if (intermediates[0] == ')') g1 = final;
    }
  }

  // Takes the sequence apart from both ends: "?2004h" has the leader '?', the parameter 2004 and
  // the final byte 'h'. A sequence with intermediates is dropped unless it is DECSTR, so its final
  // byte is not mistaken for that of a plain one.
  void csi(std::string_view body) {
    if (body.empty()) return;
    char final = body.back();
    body.remove_suffix(1);
    char leader = 0;
    if (!body.empty() && body[0] >= '<' && body[0] <= '?') {
      leader = body[0];
      body.remove_prefix(1);
    }
    auto split =
        std::find_if(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x2F; });
    std::string_view intermediates = body.substr(split - body.begin());
    std::string_view params = body.substr(0, split - body.begin());
    auto args = parameters(params);
    if (!intermediates.empty()) {
      if (intermediates == "!" && final == 'p' && !leader) resetTracker();  // DECSTR
      return;
    }
    if (final == 'r' && !leader) {
      // The parameters are 1-based and inclusive; top becomes 0-based and bottom an exclusive end.
      // "3;6r" gives top 2 and bottom 6, stored as rows 2 to 5. A missing bottom means the last
      // row. An empty range or one covering the whole screen counts as no region.
      int top = args.size() > 0 && args[0] > 0 ? args[0] - 1 : 0;
      int bottom = args.size() > 1 && args[1] >= 0 ? args[1] : rows;
      top = std::min(top, rows);
      bottom = std::min(bottom, rows);
      if (bottom <= top || (top == 0 && bottom == rows))
        region.reset();
      else
        region = Region{top, bottom - 1};
    } else if (final == 'g' && !leader) {
      // A missing parameter means 0, which clears the stop at the cursor; 3 clears all stops.
      int which = args.empty() || args[0] < 0 ? 0 : args[0];
      if (which == 0) tabs[cursorCol()] = false;
      if (which == 3) std::fill(tabs.begin(), tabs.end(), false);
    } else if ((final == 'h' || final == 'l') && (leader == '?' || !leader)) {
      // One sequence may switch several modes, as in "?1;2004h", so each number is looked up by
      // itself and unlisted ones are skipped.
      for (int arg : args) {
        if (leader == '?') {
          auto known = kPrivateModes.find(arg);
          if (known != kPrivateModes.end())
            setMode("?" + std::to_string(arg), final == 'h', known->second);
        } else if (kAnsiModes.contains(arg)) {
          setMode(std::to_string(arg), final == 'h', false);
        }
      }
    }
  }

  // Acts on hyperlinks only; the title arrives through setProperty(). After "8;" the text is split
  // at the first semicolon, so later ones stay part of the URI. An empty URI closes the open link.
  void osc(std::string_view body) {
    if (!body.starts_with("8;")) return;
    body.remove_prefix(2);
    auto semicolon = body.find(';');
    if (semicolon == std::string_view::npos) return;
    std::string_view uri = body.substr(semicolon + 1);
    if (uri.empty())
      link.reset();
    else
      link = Hyperlink{std::string(body.substr(0, semicolon)), std::string(uri)};
  }

  // Follows one byte of the stream.
  void follow(unsigned char c) {
    if (c == 0x18 || c == 0x1A) {  // CAN, SUB: a sequence is cancelled
      scan = Scan::ground;
      pendingWrap = false;
      return;
    }
    switch (scan) {
      case Scan::ground:
        if (c == 0x1B) {
          scan = Scan::escape;
          sequence.clear();
        } else if (c < 0x20) {
          control(c);
        }
        return;
      case Scan::escape:
        if (c == 0x1B) {
          sequence.clear();
        } else if (sequence.empty() && c == '[') {
          scan = Scan::csi;
        } else if (sequence.empty() && c == ']') {
          scan = Scan::osc;
        } else if (sequence.empty() && (c == 'P' || c == '_' || c == '^' || c == 'X')) {
          scan = Scan::string;
        } else if (c >= 0x20 && c <= 0x2F) {
          sequence.push_back(static_cast<char>(c));
        } else if (c >= 0x30 && c <= 0x7E) {
          sequence.push_back(static_cast<char>(c));
          scan = Scan::ground;
          pendingWrap = false;
          escape(sequence);
        } else if (c < 0x20) {
          // A control byte inside a sequence takes effect at once, and the sequence goes on after
          // it.
          control(c);
        } else {
          scan = Scan::ground;
        }
        return;
      case Scan::csi:
        if (c == 0x1B) {
          scan = Scan::escape;
          sequence.clear();
        } else if (c < 0x20) {
          control(c);
        } else if (c >= 0x40 && c <= 0x7E) {
          sequence.push_back(static_cast<char>(c));
          scan = Scan::ground;
          // A plain SGR leaves the cursor waiting past the last column, as in "abcde" followed by
          // bold on 5 columns. Other CSI sequences end the wait, and so does an 'm' with a leader,
          // which is not SGR.
          if (c != 'm' || sequence.size() < 1 || (sequence[0] >= '<' && sequence[0] <= '?'))
            pendingWrap = false;
          csi(sequence);
        } else {
          sequence.push_back(static_cast<char>(c));
        }
        return;
      case Scan::osc:
        if (c == 0x07) {
          scan = Scan::ground;
          osc(sequence);
        } else if (c == 0x1B) {
          scan = Scan::oscEscape;
        } else {
          sequence.push_back(static_cast<char>(c));
        }
        return;
      case Scan::oscEscape:
        scan = Scan::ground;
        if (c == '\\') {
          osc(sequence);
        } else {
          // No backslash followed the ESC, so the OSC text is dropped and both bytes are followed
          // afresh. scan is ground again by now: the ESC opens a new sequence and c becomes its
          // first byte.
          sequence.clear();
          follow(0x1B);
          follow(c);
        }
        return;
      case Scan::string:
        if (c == 0x1B) scan = Scan::stringEscape;
        return;
      case Scan::stringEscape:
        // The content of these strings is not collected. ESC and backslash end them, and a
        // repeated ESC goes on waiting for the backslash.
        scan = c == '\\' ? Scan::ground : (c == 0x1B ? Scan::stringEscape : Scan::string);
        return;
    }
  }

  void control(unsigned char c) {
    pendingWrap = false;
    if (c == 0x0E) shifted = true;
    if (c == 0x0F) shifted = false;
  }

  // Called by libvterm from within a feed, so the scrollback grows while write() runs. New lines
  // go to the back and trimming takes from the front. With a limit of 0 the line is not even
  // converted.
  static int pushLine(int cols, const VTermScreenCell* cells, void* user) {
    auto* self = static_cast<Impl*>(user);
    if (self->scrollbackLimit == 0) return 1;
    std::vector<Cell> line;
    line.reserve(cols);
    for (int i = 0; i < cols; ++i) line.push_back(cellOf(cells[i]));
    self->scrollback.push_back(std::move(line));
    self->trimScrollback();
    return 1;
  }

  void trimScrollback() {
    while (scrollback.size() > scrollbackLimit) scrollback.pop_front();
  }

  static int setProperty(VTermProp prop, VTermValue* value, void* user) {
    auto* self = static_cast<Impl*>(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        self->cursorLook.visible = value->boolean;
        break;
      case VTERM_PROP_CURSORBLINK:
        self->cursorLook.blink = value->boolean;
        break;
      case VTERM_PROP_CURSORSHAPE:
        self->cursorLook.shape = value->number;
        break;
      case VTERM_PROP_ALTSCREEN:
        self->alt = value->boolean;
        break;
      case VTERM_PROP_TITLE:
        self->title = value->string ? value->string : "";
        break;
      default:
        break;
    }
    return 1;
  }
};

std::unique_ptr<Terminal> Terminal::make(int cols, int rows) {
  if (cols < 1 || rows < 1 || cols > kMaxSide || rows > kMaxSide) return nullptr;
  auto impl = std::make_unique<Impl>();
  impl->cols = cols;
  impl->rows = rows;
  impl->vt = vterm_new(rows, cols);
  if (!impl->vt) return nullptr;
  vterm_set_utf8(impl->vt, 1);
  // Answers to the terminal's queries go nowhere: this terminal only replays.
  vterm_output_set_callback(
      impl->vt, [](const char*, size_t, void*) {}, nullptr);
  impl->screen = vterm_obtain_screen(impl->vt);
  impl->state = vterm_obtain_state(impl->vt);
  static const VTermScreenCallbacks callbacks = [] {
    VTermScreenCallbacks c{};
    c.settermprop = &Impl::setProperty;
    c.sb_pushline = &Impl::pushLine;
    return c;
  }();
  // The callbacks go in before the reset, so the cursor properties that libvterm announces during
  // it already reach setProperty(). The struct is static because libvterm keeps the pointer to it.
  vterm_screen_set_callbacks(impl->screen, &callbacks, impl.get());
  // libvterm ignores a switch to the alternate screen unless it is enabled first.
  vterm_screen_enable_altscreen(impl->screen, 1);
  vterm_screen_reset(impl->screen, 1);
  impl->resetTracker();
  return std::unique_ptr<Terminal>(new Terminal(std::move(impl)));
}

Terminal::Terminal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Terminal::~Terminal() = default;

void Terminal::write(std::string_view bytes) {
  // Bytes before this index have reached libvterm, the rest of the piece has not. feed() only
  // moves it forward, so each byte is delivered once and in order.
  std::size_t fed = 0;
  auto feed = [&](std::size_t to) {
    vterm_input_write(impl_->vt, bytes.data() + fed, to - fed);
    fed = to;
  };
  // libvterm keeps to itself whether the cursor waits past the last column; it does exactly when
  // printing a character left the cursor where it was, at a place the character reaches the edge
  // from, with wrapping on.
  std::optional<std::size_t> printed;  // start of the last character printed in this piece
  // Reads the cursor just before and just after the last printed character. On 5 columns, a letter
  // at column 4 leaves the cursor there and 4 + 1 reaches 5, so it waits; on 6 columns a wide
  // character at column 4 gives 4 + 2. Only the last character of a run is measured this way,
  // since the ones before it no longer matter.
  auto settle = [&](std::size_t end) {
    if (!printed) return;
    feed(*printed);
    VTermPos before;
    vterm_state_get_cursorpos(impl_->state, &before);
    feed(end);
    VTermPos after;
    vterm_state_get_cursorpos(impl_->state, &after);
    auto wrapping = impl_->modes.find("?7");
    // The map leaves out standard values, so no entry means that wrapping is on.
    bool autowrap = wrapping == impl_->modes.end() || wrapping->second;
    impl_->pendingWrap = autowrap && before.row == after.row && before.col == after.col &&
                         before.col + std::max(1, cell(after.row, after.col).width) >= impl_->cols;
    printed.reset();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    if (impl_->scan == Impl::Scan::ground) {
      if (c >= 0x20 && c != 0x7F && (c < 0x80 || c >= 0xC0)) {
        // ASCII and UTF-8 lead bytes move this on, while continuation bytes (0x80 to 0xBF) do not,
        // so it stays at the start of a character.
        printed = i;
      } else if (c < 0x20) {
        // An ESC or another control ends the run. The wait must be settled before follow() sees
        // this byte, because following it may clear the result.
        settle(i);
      }
    }
    // A tab stop is set or cleared at the cursor: libvterm must have moved it there first.
    bool atCursor = (impl_->scan == Impl::Scan::escape && impl_->sequence.empty() && c == 'H') ||
                    (impl_->scan == Impl::Scan::csi && c == 'g');
    // Stops short of the current byte, which libvterm gets with a later feed.
    if (atCursor) feed(i);
    impl_->follow(c);
  }
  // A character cut by the end of the piece is not printed yet: what it does is not known.
  if (printed) {
    auto lead = static_cast<unsigned char>(bytes[*printed]);
    // The lead byte tells the length: 0xE4 announces three bytes, so with only two of them in this
    // piece the character is left unsettled.
    std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    if (*printed + length <= bytes.size())
      settle(bytes.size());
    else
      impl_->pendingWrap = false;
  }
  feed(bytes.size());
}

void Terminal::setScrollbackLimit(std::size_t lines) {
  impl_->scrollbackLimit = lines;
  impl_->trimScrollback();
}

int Terminal::cols() const {
  return impl_->cols;
}
int Terminal::rows() const {
  return impl_->rows;
}

Cell Terminal::cell(int row, int col) const {
  VTermScreenCell cell{};
  // Where libvterm has no cell to give, the result is a default blank one of width 1.
  if (!vterm_screen_get_cell(impl_->screen, VTermPos{row, col}, &cell)) return {};
  return cellOf(cell);
}

const std::deque<std::vector<Cell>>& Terminal::scrollback() const {
  return impl_->scrollback;
}

bool Terminal::doubleWidth(int row) const {
  const VTermLineInfo* info = vterm_state_get_lineinfo(impl_->state, row);
  return info && info->doublewidth;
}

Terminal::Cursor Terminal::cursor() const {
  Cursor out = impl_->cursorLook;
  VTermPos pos;
  vterm_state_get_cursorpos(impl_->state, &pos);
  out.row = pos.row;
  out.col = pos.col;
  out.pendingWrap = impl_->pendingWrap;
  return out;
}

Style Terminal::pen() const {
  Style out;
  VTermValue value{};
  // Both lambdas share the one `value`, so each result is taken out of it before the next query
  // overwrites it.
  auto flag = [&](VTermAttr attr) {
    return vterm_state_get_penattr(impl_->state, attr, &value) && value.boolean;
  };
  auto number = [&](VTermAttr attr) {
    return vterm_state_get_penattr(impl_->state, attr, &value) ? value.number : 0;
  };
  out.bold = flag(VTERM_ATTR_BOLD);
  out.underline = number(VTERM_ATTR_UNDERLINE);
  out.italic = flag(VTERM_ATTR_ITALIC);
  out.blink = flag(VTERM_ATTR_BLINK);
  out.reverse = flag(VTERM_ATTR_REVERSE);
  out.strike = flag(VTERM_ATTR_STRIKE);
  out.font = number(VTERM_ATTR_FONT);
  // The same default test as for cells, so the pen and a cell printed with it have equal colours.
  if (vterm_state_get_penattr(impl_->state, VTERM_ATTR_FOREGROUND, &value))
    out.fg = colorOf(value.color, VTERM_COLOR_IS_DEFAULT_FG(&value.color));
  if (vterm_state_get_penattr(impl_->state, VTERM_ATTR_BACKGROUND, &value))
    out.bg = colorOf(value.color, VTERM_COLOR_IS_DEFAULT_BG(&value.color));
  return out;
}

bool Terminal::altScreen() const {
  return impl_->alt;
}
const std::string& Terminal::title() const {
  return impl_->title;
}

std::optional<Terminal::Region> Terminal::scrollRegion() const {
  return impl_->region;
}

std::vector<int> Terminal::tabStops() const {
  std::vector<int> out;
  for (int col = 0; col < impl_->cols; ++col)
    if (impl_->tabs[col]) out.push_back(col);
  return out;
}

char Terminal::g0() const {
  return impl_->g0;
}
char Terminal::g1() const {
  return impl_->g1;
}
bool Terminal::shiftedOut() const {
  return impl_->shifted;
}
const std::optional<Terminal::Hyperlink>& Terminal::hyperlink() const {
  return impl_->link;
}
const std::map<std::string, bool>& Terminal::modes() const {
  return impl_->modes;
}

}  // namespace tavlo::vt
