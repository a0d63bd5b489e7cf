#include "platform/capture/scaler.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform::capture {

Scaler::~Scaler() {
  sws_freeContext(context_);
}

tavlo::Result<void> Scaler::convert(const uint8_t* bgrx, int width, int height, int stride,
                                    Picture& out) {
  // Bilinear keeps text readable when the picture is scaled down; at the same size it is a plain
  // colour conversion. The context is reused while the sizes stay.
  context_ = sws_getCachedContext(context_, width, height, AV_PIX_FMT_BGR0, out.width, out.height,
                                  AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!context_)
    return tavlo::Error{"can't convert a " + std::to_string(width) + "x" + std::to_string(height) +
                        " image to 4:2:0"};
  const uint8_t* source[4] = {bgrx, nullptr, nullptr, nullptr};
  int source_stride[4] = {stride, 0, 0, 0};
  uint8_t* target[4] = {out.y(), out.u(), out.v(), nullptr};
  int target_stride[4] = {out.lumaStride, out.chromaStride, out.chromaStride, 0};
  sws_scale(context_, source, source_stride, 0, height, target, target_stride);
  return {};
}

}  // namespace platform::capture
