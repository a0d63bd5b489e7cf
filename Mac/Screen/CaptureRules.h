#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Media/StreamMedia.h"
#include "platform/capture/capture.h"

// The arithmetic of the screen capture: the picture's size, the crop and size-cap limits, the
// quality ladder's judgement, the frame-gap statistics and the pointer's position. No state of its
// own beyond `QualityLadder`; `Capture` applies the results.
namespace tavlo {

// The crop as stored: origin within 0..1, sides at least 0.05 and at most what is left of the
// source (the lower bound wins near the far edge); nothing when both sides cover more than 0.95 of
// the source, which counts as showing all of it.
std::optional<CropRect> clampCrop(const CropRect& requested);
bool sameCrop(const std::optional<CropRect>& a, const std::optional<CropRect>& b);

// The cap on the picture's longer side, in pixels.
inline constexpr int kMinMaxSide = 640;
inline constexpr int kMaxMaxSide = 3840;
int clampMaxSide(int maxSide);

// One rung of the quality ladder: `side` scales the cap on the longer side, `rate` the bitrate.
struct Rung {
  double side;
  double rate;
};
inline constexpr std::array<Rung, 4> kQualityLadder{
    {{1.0, 1.0}, {0.8, 0.65}, {0.65, 0.4}, {0.5, 0.25}}};

struct SourceSize {
  double width = 0, height = 0;  // points
};

struct PictureSize {
  int width = 0, height = 0;  // pixels
  bool operator==(const PictureSize&) const = default;
};

// The captured picture's size: the source (or its crop) in pixels, shrunk (never enlarged) so its
// longer side fits the cap of rung `level`, each side made even and at least 64.
PictureSize pictureSize(SourceSize source, double scale, const std::optional<CropRect>& crop,
                        int maxSide, int level);

// Judges one adaptation window (every 2 s) and moves at most one rung: down at once on a bad
// window, up after four clean windows in a row.
class QualityLadder {
 public:
  struct Window {
    std::vector<double> rtts;  // round-trip times in seconds, in any order
    int64_t submitted = 0;     // frames submitted to the encoder
    int64_t dropped = 0;       // of which replaced while waiting
    double behind = 0;         // seconds the phone is behind
  };
  struct Judgement {
    std::optional<double> median;  // of the round-trip times
    double dropRatio = 0;
    bool moved = false;
  };

  Judgement judge(Window window);
  int level() const { return level_; }

  // "quality <level> (rtt <ms> ms, behind <ms> ms, dropped <percent>%)"
  std::string describe(const Judgement& judgement, double behind) const;

 private:
  int level_ = 0;
  int cleanWindows_ = 0;
};

// Gaps between consecutive frame times (seconds), in whole milliseconds.
GapStats gapStats(const std::vector<double>& times);

// The pointer at `global` (points, top-left origin) as fractions of the captured picture,
// rounded to three decimals (halves away from zero); it is visible when both lie within 0..1.
Point pointerFraction(Point global, const platform::capture::Rect& captured,
                      const std::optional<CropRect>& crop);
bool pointerVisible(Point fraction);

}  // namespace tavlo
