// The app's local API request-head reader, and the access check it feeds, on raw bytes: each
// input is what arrived on one connection, read as the server reads it once the head has ended.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Mac/API/RequestHead.h"
#include "common/json.h"
#include "common/loopback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view buffer(reinterpret_cast<const char*>(data), size);
  auto end = buffer.find(tavlo::kHeadEnd);
  if (end == std::string_view::npos) return 0;
  auto head = tavlo::parseRequestHead(buffer, end);
  if (!head) return 0;
  if (auto host = head->request.headers.find("host"); host != head->request.headers.end())
    (void)tavlo::loopback::is_loopback_host(host->second);
  if (head->bodyStart > buffer.size()) __builtin_trap();
  std::string_view body = buffer.substr(head->bodyStart);
  body = body.substr(0, std::size_t(std::min<uint64_t>(head->length, body.size())));
  if (tavlo::json_depth_within(body)) (void)tavlo::json_object_or_empty<nlohmann::json>(body);
  return 0;
}
