#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/capture/capture.h"

struct SwsContext;

namespace platform::capture {

// Converts 32-bit BGRX images (the X server's pixels on little-endian machines) to I420 pictures,
// scaling to the picture's size on the way. Not thread-safe: one per capture thread.
class Scaler {
 public:
  Scaler() = default;
  ~Scaler();
  Scaler(const Scaler&) = delete;
  Scaler& operator=(const Scaler&) = delete;

  // `stride` is the number of bytes per row of `bgrx`; `out` keeps its width and height.
  tavlo::Result<void> convert(const uint8_t* bgrx, int width, int height, int stride, Picture& out);

 private:
  SwsContext* context_ = nullptr;
};

}  // namespace platform::capture
