/*
 * Forwards to the shared encoder `encode_frame` and passes its result on unchanged.
 */
#include "Mac/Core/Frames.h"

#include "common/frame.h"

namespace tavlo {

std::optional<std::string> message(uint8_t type, std::string_view payload) {
  return encode_frame(type, payload);
}

}  // namespace tavlo
