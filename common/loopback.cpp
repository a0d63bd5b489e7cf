/*
 * Recognises loopback Host values and builds and reads the hello frame that carries the access
 * code as JSON.
 */
#include "common/loopback.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace tavlo::loopback {

namespace {

constexpr bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
// Stops the build if the two spellings of the header ever differ in more than case.
static_assert(same_ignoring_case(kAccessCodeHeader, kAccessCodeHeaderLower));

}  // namespace

bool is_loopback_host(std::string_view host) {
  for (std::string_view name : {"127.0.0.1", "localhost", "[::1]"}) {
    if (!host.starts_with(name)) continue;
    std::string_view port = host.substr(name.size());
    if (port.empty()) return true;
    // A longer name such as "localhost.example" gets here with ".example" left over, matches no
    // other name and is refused.
    if (port.front() != ':') continue;
    port.remove_prefix(1);
    return !port.empty() && port.size() <= 5 &&
           port.find_first_not_of("0123456789") == std::string_view::npos;
  }
  return false;
}

std::string hello_frame(std::string_view access_code) {
  nlohmann::ordered_json object;
  object["code"] = access_code;
  // `replace` makes the dump substitute invalid UTF-8 instead of throwing. The dereference relies
  // on the payload fitting the 4-byte length.
  return *encode_frame(
      kFrameTypeHello,
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

std::optional<std::string> hello_code(const Frame& frame) {
  if (frame.type != kFrameTypeHello) return std::nullopt;
  // A payload that is not a JSON object becomes an empty one, so it ends like a missing code.
  auto code = json_string(json_object_or_empty<nlohmann::json>(frame.payload), "code");
  if (!code || code->empty()) return std::nullopt;
  return code;
}

}  // namespace tavlo::loopback
