#pragma once

#include <cstdint>
#include <string>

#include "Mac/Terminal/Backends/VtTerminal.h"

namespace tavlo::vt {

// Writes a terminal out as VT escape sequences: fed into a fresh terminal of the same size, they
// give it the same screen (characters, styles and colours of every cell, double-width lines), the
// same cursor, and, by the extras asked for, the scrollback before it and the state that shapes
// what later output does. Reads the terminal only.
class Formatter {
 public:
  // What the rendering includes beyond the screen's cells.
  enum Extra : uint32_t {
    kStyles = 1u << 1,        // the cells' styles and colours
    kCursor = 1u << 2,        // the cursor's place
    kCursorLook = 1u << 3,    // its visibility, shape and blinking
    kScrollback = 1u << 4,    // the lines above the screen, oldest first
    kModes = 1u << 5,         // cursor keys, keypad, wrapping, origin, insert, mouse, paste
    kScrollRegion = 1u << 6,  // the scrolling region
    kTabStops = 1u << 7,      // tab stops other than every eighth column
    kCharsets = 1u << 8,      // G0 and G1 designations and the shift between them
    kHyperlink = 1u << 9,     // a hyperlink still open
    kTitle = 1u << 10,        // the window title
    kPen = 1u << 11,          // the style the next character gets
  };
  static constexpr uint32_t kAllExtras = 0xFFE;

  explicit Formatter(const Terminal& terminal) : terminal_(terminal) {}

  void setExtras(uint32_t mask) { extras_ = mask; }
  std::string format() const;

  // SGR that sets exactly `style` from any pen: "ESC [ 0 ; ... m".
  static std::string sgr(const Style& style);

 private:
  const Terminal& terminal_;
  uint32_t extras_ = 0;
};

}  // namespace tavlo::vt
