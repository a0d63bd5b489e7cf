// The stream protocol's frame reader and message readers on raw bytes: the hello, open, crop and
// timing messages the app's stream server reads from a phone through the daemon's bridge.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Mac/Screen/StreamProtocol.h"
#include "common/encoding.h"
#include "common/frame.h"
#include "common/loopback.h"
#include "fuzz/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  fuzz::for_each_frame(data, size, stream::kMaxPayload, [](const Frame& frame) {
    (void)loopback::hello_code(frame);
    if (frame.payload.size() == 8) (void)from_big_endian_double(frame.payload);
    if (auto object = stream::parseObject(frame.payload)) {
      (void)stream::parseOpen(*object);
      (void)stream::parseCrop(*object);
      (void)stream::idAt(*object, "display");
      (void)stream::writeJson(*object);
    }
  });
  return 0;
}
