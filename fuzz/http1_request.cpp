// The daemon's HTTP/1.1 request reader fed raw bytes: each input is everything one client sends
// on one connection (any number of requests, bodies, an upgrade) before it closes its side.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "daemon/src/http/http1.h"
#include "fuzz/serve_raw.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavlo::fuzz::serve_raw(std::string_view(reinterpret_cast<const char*>(data), size),
                         tavlod::http::serve_http1);
  return 0;
}
