#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Mac/Screen/StreamHooks.h"

namespace tavlo {

// What the app's stream sessions capture with: the screen capture (Capture) feeding the HEVC
// encoder (Encoder), and the Mac's sound as Opus packets (AudioCapture).
class ScreenMedia : public StreamMedia {
 public:
  void warmUp() override;
  std::shared_ptr<StreamEncoder> makeEncoder(int fps, int64_t bitrate) override;
  // `encoder` must be one this media made.
  std::shared_ptr<StreamCapture> makeCapture(std::shared_ptr<StreamEncoder> encoder) override;
  std::shared_ptr<StreamAudio> makeAudio() override;
};

// The window-list entry of one window (for naming what is watched); nothing when it is not listed.
std::optional<ListedWindow> listedWindow(uint32_t window);
// The name of the screen showing a display; nothing when no screen shows it.
std::optional<std::string> screenName(uint32_t display);

}  // namespace tavlo
