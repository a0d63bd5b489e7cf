// The terminal protocol's frame reader and message readers on raw bytes: the hello, open,
// resize and close messages the app's terminal server reads from the daemon's bridge.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Mac/Terminal/TerminalProtocol.h"
#include "common/frame.h"
#include "common/loopback.h"
#include "fuzz/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavlo;
  // The server's limit once the hello has passed.
  fuzz::for_each_frame(data, size, 1 << 20, [](const Frame& frame) {
    switch (TermMessage(frame.type)) {
      case TermMessage::auth:
        (void)loopback::hello_code(frame);
        break;
      case TermMessage::open:
        (void)parseOpen(frame.payload, "/home/fuzz");
        break;
      case TermMessage::resize:
        (void)parseResize(frame.payload);
        break;
      case TermMessage::close:
        (void)parseClose(frame.payload);
        break;
      default:
        (void)parsePayload(frame.payload);
    }
  });
  return 0;
}
