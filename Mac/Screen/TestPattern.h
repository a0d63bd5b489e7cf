#pragma once

#include "common/geometry.h"

namespace tavlo {

// A small square that flickers through colours in the lower-left corner of a display, so that
// someone watching the phone can tell which display a stream shows and see its frames move. One
// square at a time: a new one replaces the one still showing.
//
// The window lives on the GUI thread; `show` may be called from any thread and returns at once.
class TestPattern {
 public:
  static constexpr int kSide = 28;  // points
  static constexpr int kInset = 4;  // from the display's left and bottom edges

  // Shows the square on the display with `bounds` for `ticks` ticks of 1/60 s.
  static void show(const Rect& bounds, int ticks);

  // The colour of tick `n`, each channel 0 to 1: red (n mod 60) / 60, green (n mod 17) / 17,
  // blue (n mod 7) / 7.
  struct Colour {
    double red = 0, green = 0, blue = 0;
  };
  static Colour colour(int n);
};

}  // namespace tavlo
