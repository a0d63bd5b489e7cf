/*
 * Turns a requested crop and size cap into the size of the captured picture, and measurements of
 * the running stream into a quality rung. A crop passes through clampCrop first, whose minimum
 * side also keeps pointerFraction from dividing by a zero crop side. pictureSize applies crop,
 * scale and rung cap in that order and rounds last. QualityLadder alone carries state from call to
 * call: judge moves its level within the table that pictureSize indexes, so a level taken from
 * there is in range.
 */
#include "Mac/Screen/CaptureRules.h"

#include <algorithm>
#include <cmath>

namespace tavlo {
namespace {

// Below this fraction a crop side is too small to show anything useful.
constexpr double kMinCropSide = 0.05;
// A crop covering more than this on both sides shows practically all of the source.
constexpr double kWholeSource = 0.95;
constexpr int kMinPictureSide = 64;

// Judgement thresholds of the quality ladder.
constexpr double kBadDropRatio = 0.3;
constexpr double kBadMedianRtt = 0.25;
constexpr double kBadBehind = 0.5;
constexpr double kCleanMedianRtt = 0.08;
constexpr double kCleanDropRatio = 0.05;
constexpr int64_t kFewestFramesForDropRatio = 20;
constexpr int kCleanWindowsToClimb = 4;

// NaN needs its own test: std::clamp finds it neither below nor above the bounds and would hand it
// back.
double unit(double value) {
  return std::isnan(value) ? 0 : std::clamp(value, 0.0, 1.0);
}

// The low bit goes before the minimum is applied: 1247.9 becomes 1247, then 1246. As 64 is even
// too, the result is even either way.
int evenAtLeast64(double side) {
  int whole = int(side) & ~1;
  return std::max(whole, kMinPictureSide);
}

double roundTo3(double value) {
  return std::round(value * 1000) / 1000;
}

}  // namespace

std::optional<CropRect> clampCrop(const CropRect& requested) {
  CropRect crop;
  crop.x = unit(requested.x);
  crop.y = unit(requested.y);
  // The lower bound wins: an origin near 1 still gets a side of 0.05 reaching past the edge.
  crop.width = std::max(kMinCropSide,
                        std::min(std::isnan(requested.width) ? 0 : requested.width, 1 - crop.x));
  crop.height = std::max(kMinCropSide,
                         std::min(std::isnan(requested.height) ? 0 : requested.height, 1 - crop.y));
  // A side over 0.95 forces its origin below 0.05, so the origin needs no test of its own.
  if (crop.width > kWholeSource && crop.height > kWholeSource) return std::nullopt;
  return crop;
}

bool sameCrop(const std::optional<CropRect>& a, const std::optional<CropRect>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return a->x == b->x && a->y == b->y && a->width == b->width && a->height == b->height;
}

int clampMaxSide(int maxSide) {
  return std::clamp(maxSide, kMinMaxSide, kMaxMaxSide);
}

PictureSize pictureSize(SourceSize source, double scale, const std::optional<CropRect>& crop,
                        int maxSide, int level) {
  double width = source.width;
  double height = source.height;
  if (crop) {
    width = source.width * crop->width;
    height = source.height * crop->height;
  }
  width *= scale;
  height *= scale;
  double longer = std::max(width, height);
  // On rung 1 a cap of 1280 becomes 1024, so a 1080 x 1920 portrait is scaled by 1024 / 1920 to
  // 576 x 1024. An empty source keeps factor 1, which avoids a division by zero.
  double factor = longer > 0 ? maxSide * kQualityLadder[std::size_t(level)].side / longer : 1;
  if (factor < 1) {
    width *= factor;
    height *= factor;
  }
  return {evenAtLeast64(width), evenAtLeast64(height)};
}

QualityLadder::Judgement QualityLadder::judge(Window window) {
  Judgement judgement;
  std::sort(window.rtts.begin(), window.rtts.end());
  // The upper of the two middle values for an even count.
  if (!window.rtts.empty()) judgement.median = window.rtts[window.rtts.size() / 2];
  // With fewer than 20 frames the ratio stays 0, so 10 dropped out of 19 don't count against the
  // window.
  if (window.submitted >= kFewestFramesForDropRatio) {
    judgement.dropRatio = double(window.dropped) / double(window.submitted);
  }
  bool bad = judgement.dropRatio > kBadDropRatio ||
             (judgement.median && *judgement.median > kBadMedianRtt) || window.behind > kBadBehind;
  // A window without round trips can still be clean, and `behind` isn't asked here.
  bool clean = (!judgement.median || *judgement.median < kCleanMedianRtt) &&
               judgement.dropRatio < kCleanDropRatio;
  int lastRung = int(kQualityLadder.size()) - 1;
  if (bad && level_ < lastRung) {
    ++level_;
    cleanWindows_ = 0;
    judgement.moved = true;
  } else if (clean) {
    // A bad window on the last rung lands here when its own figures are clean.
    ++cleanWindows_;
    if (level_ > 0 && cleanWindows_ >= kCleanWindowsToClimb) {
      --level_;
      cleanWindows_ = 0;
      judgement.moved = true;
    }
  } else {
    cleanWindows_ = 0;
  }
  return judgement;
}

// Reads the level as it is now, so call it after judge to name the new rung. The casts truncate:
// 0.1239 s prints as 123 ms.
std::string QualityLadder::describe(const Judgement& judgement, double behind) const {
  return "quality " + std::to_string(level_) + " (rtt " +
         std::to_string(int64_t(judgement.median.value_or(0) * 1000)) + " ms, behind " +
         std::to_string(int64_t(behind * 1000)) + " ms, dropped " +
         std::to_string(int64_t(judgement.dropRatio * 100)) + "%)";
}

GapStats gapStats(const std::vector<double>& times) {
  if (times.size() < 2) return {};
  std::vector<double> gaps;
  gaps.reserve(times.size() - 1);
  for (std::size_t i = 0; i + 1 < times.size(); ++i)
    gaps.push_back((times[i + 1] - times[i]) * 1000);
  std::sort(gaps.begin(), gaps.end());
  GapStats stats;
  stats.count = int(gaps.size());
  // The index is truncated: for 11 gaps 10 * 0.95 = 9.5 picks index 9, the second largest.
  stats.p95 = int(gaps[std::size_t(double(gaps.size() - 1) * 0.95)]);
  stats.max = int(gaps.back());
  return stats;
}

Point pointerFraction(Point global, const platform::capture::Rect& captured,
                      const std::optional<CropRect>& crop) {
  Point p{(global.x - captured.x) / captured.width, (global.y - captured.y) / captured.height};
  // Crop sides are fractions of the source: 0.25 seen from a crop starting at 0.5 with side 0.5
  // becomes -0.5.
  if (crop) p = {(p.x - crop->x) / crop->width, (p.y - crop->y) / crop->height};
  return {roundTo3(p.x), roundTo3(p.y)};
}

bool pointerVisible(Point fraction) {
  return fraction.x >= 0 && fraction.x <= 1 && fraction.y >= 0 && fraction.y <= 1;
}

}  // namespace tavlo
