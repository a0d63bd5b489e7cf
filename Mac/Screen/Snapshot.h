#pragma once

#include "common/result.h"
#include "platform/capture/capture.h"

class QImage;

namespace tavlo {

// One picture of a display or a window, as the capture delivers it first: what `config` names, at
// its size (made even for the capture), cut to `width` x `height` and turned into RGB. Blocks until
// the picture arrives (at most a few seconds).
Result<void> snapshot(platform::capture::Screen& screen, platform::capture::StreamConfig config,
                      int width, int height, QImage& into);

}  // namespace tavlo
