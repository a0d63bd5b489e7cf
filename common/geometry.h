#pragma once

#include <algorithm>

// Points and rectangles in the global display space: points, origin at the top-left corner of the
// main display, y growing downwards (on X11 the root window's space).
namespace tavlo {

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  double minX() const { return x; }
  double minY() const { return y; }
  double maxX() const { return x + width; }
  double maxY() const { return y + height; }
  bool empty() const { return width <= 0 || height <= 0; }
  // Half-open, as the window server sees it: the right and bottom edges are outside.
  bool contains(Point p) const {
    return !empty() && p.x >= minX() && p.x < maxX() && p.y >= minY() && p.y < maxY();
  }
  // The part both rectangles cover; when they do not overlap, an empty rectangle at the corner
  // where that part would begin.
  Rect intersection(const Rect& other) const {
    double left = std::max(minX(), other.minX());
    double top = std::max(minY(), other.minY());
    double right = std::min(maxX(), other.maxX());
    double bottom = std::min(maxY(), other.maxY());
    if (right <= left || bottom <= top) return Rect{left, top, 0, 0};
    return Rect{left, top, right - left, bottom - top};
  }
  bool operator==(const Rect&) const = default;
};

}  // namespace tavlo
