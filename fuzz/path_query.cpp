// Request targets as both programs decode them: the daemon's split into path and query, its
// query reader and typed parameters, the shared percent decoding, and the app's target reading.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Mac/API/RequestHead.h"
#include "common/encoding.h"
#include "daemon/src/http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace http = tavlod::http;
  std::string_view target(reinterpret_cast<const char*>(data), size);
  std::string path, query;
  http::split_target(target, path, query);
  (void)http::parse_query(query);
  http::QueryParams params(query);
  (void)params.text("path");
  (void)params.unsigned_integer("offset", uint64_t(1) << 40);
  (void)params.boolean("hidden");
  (void)tavlo::is_url_text(target);
  (void)tavlo::percent_decode(path);
  (void)tavlo::utf8_lossy(tavlo::percent_decode(query, true));

  std::string head = "GET " + std::string(target) + " HTTP/1.1\r\n\r\n";
  (void)tavlo::parseRequestHead(head, head.size() - tavlo::kHeadEnd.size());
  return 0;
}
