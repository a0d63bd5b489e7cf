#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"
#include "platform/capture/capture.h"

struct xcb_connection_t;

// Test helpers for everything that captures the screen: an X server of the test's own and a
// client that paints known pictures on it.
namespace platform::capture::testing {

// An Xvfb server on a free display number (Xvfb picks it, -displayfd), ended with the object or
// with the test process.
class Xvfb {
 public:
  // Starts a `width` x `height` x 24 screen and points DISPLAY at it.
  static tavlo::Result<std::unique_ptr<Xvfb>> start(int width, int height);
  ~Xvfb();

  const std::string& display() const { return display_; }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A grid of solid colour blocks, row by row: colours[row * columns + column], each 0xRRGGBB.
struct Pattern {
  int columns = 2;
  int rows = 2;
  std::vector<uint32_t> colours;

  // The colour at (x, y) of a `width` x `height` picture showing the pattern.
  uint32_t at(int x, int y, int width, int height) const;
};

// The known pictures the tests paint: four coloured quadrants (the bottom-right one white), and
// three upright stripes.
inline const Pattern kQuadrants{2, 2, {0xff0000, 0x00ff00, 0x0000ff, 0xffffff}};
inline const Pattern kStripes{3, 1, {0xffff00, 0x000000, 0x00ffff}};

// The colour (0xRRGGBB) of a picture's pixel, converted back from limited-range BT.601.
uint32_t rgbAt(const Picture& picture, int x, int y);
// What the round trip through 4:2:0 and back may change in a colour channel.
inline constexpr int kConversionTolerance = 24;
// Whether two colours differ by at most `tolerance` in each channel.
bool nearColour(uint32_t a, uint32_t b, int tolerance = kConversionTolerance);

// Whether a decoded picture (width, height, and rgbAt(x, y) as 0xRRGGBB) shows `pattern`: the
// middle of every block, away from the edges that scaling blurs, has the block's colour within
// `tolerance` per channel (by default what lossy video coding changes).
template <class DecodedPicture>
bool shows(const DecodedPicture& picture, const Pattern& pattern, int tolerance = 32) {
  for (int row = 0; row < pattern.rows; ++row) {
    for (int column = 0; column < pattern.columns; ++column) {
      int x = (2 * column + 1) * picture.width / (2 * pattern.columns);
      int y = (2 * row + 1) * picture.height / (2 * pattern.rows);
      if (!nearColour(picture.rgbAt(x, y), pattern.at(x, y, picture.width, picture.height),
                      tolerance)) {
        return false;
      }
    }
  }
  return true;
}

// The same for a captured picture, which only the colour conversion changes.
bool shows(const Picture& picture, const Pattern& pattern);

// A `width` x `height` picture showing `pattern`, converted as a capture converts the screen.
std::shared_ptr<const Picture> paintedPicture(const Pattern& pattern, int width, int height);

// An X client that paints patterns and plays the window manager's part of listing client windows
// (_NET_CLIENT_LIST, WM_CLASS), which a capture reads.
class Painter {
 public:
  static tavlo::Result<std::unique_ptr<Painter>> connect();
  ~Painter();

  // Shows `pattern` over the whole root window.
  void paintRoot(const Pattern& pattern);
  // A mapped top-level window showing `pattern`, listed as a client of application `owner`.
  uint32_t openWindow(int x, int y, int width, int height, const Pattern& pattern,
                      const std::string& owner, const std::string& title);
  void resizeWindow(uint32_t window, int width, int height, const Pattern& pattern);
  void closeWindow(uint32_t window);
  void movePointer(int x, int y);
  // Waits until the server has handled everything sent so far.
  void sync();

 private:
  explicit Painter(xcb_connection_t* connection, int screen_number);
  void fill(uint32_t drawable, int width, int height, const Pattern& pattern);
  void setBackground(uint32_t window, int width, int height, const Pattern& pattern);
  void publishClients();

  xcb_connection_t* connection_;
  int screen_number_;
  std::vector<uint32_t> clients_;
};

}  // namespace platform::capture::testing
