/*
 * Hands stream sessions their encoder, capture and audio objects, and looks up who owns a window
 * and what a display is called. A session needs its encoder first, because the capture is built
 * around it. Both lookups open the screen and read its content anew on each call, and give nothing
 * when either step fails.
 */
#include "Mac/Screen/ScreenMedia.h"

#include <cstdlib>

#include "Mac/Core/AppLog.h"
#include "Mac/Media/AudioCapture.h"
#include "Mac/Screen/Capture.h"
#include "Mac/Screen/Encoder.h"

namespace tavlo {

void ScreenMedia::warmUp() {
  Encoder::warmUp();
}

std::shared_ptr<StreamEncoder> ScreenMedia::makeEncoder(int fps, int64_t bitrate) {
  // The rate is narrowed to int, so it has to stay below about 2.1 Gbit/s.
  return Encoder::create(fps, int(bitrate));
}

std::shared_ptr<StreamCapture> ScreenMedia::makeCapture(std::shared_ptr<StreamEncoder> encoder) {
  // Null for a null `encoder` as well as for one of another class; both end the process below.
  auto ours = std::dynamic_pointer_cast<Encoder>(std::move(encoder));
  if (!ours) {
    // Sessions pair every capture with the encoder this media made for it.
    log("stream: a capture was asked to feed a foreign encoder");
    std::abort();
  }
  return Capture::create(std::move(ours));
}

std::shared_ptr<StreamAudio> ScreenMedia::makeAudio() {
  return AudioCapture::create();
}

std::optional<ListedWindow> listedWindow(uint32_t window) {
  auto screen = platform::capture::Screen::open();
  if (!screen) return std::nullopt;
  auto content = (*screen)->content();
  if (!content) return std::nullopt;
  for (const auto& listed : content->windows) {
    if (listed.id != window) continue;
    ListedWindow entry;
    // A listed window without an owner still gives an entry, which tells it apart from an unlisted
    // one.
    if (!listed.owner.empty()) entry.ownerName = listed.owner;
    return entry;
  }
  return std::nullopt;
}

std::optional<std::string> screenName(uint32_t display) {
  auto screen = platform::capture::Screen::open();
  if (!screen) return std::nullopt;
  auto content = (*screen)->content();
  if (!content) return std::nullopt;
  for (const auto& listed : content->displays) {
    if (listed.id == display) return listed.name;
  }
  return std::nullopt;
}

}  // namespace tavlo
