/*
 * Builds replies from a JSON value, an error message or raw bytes, replacing unusable input so
 * that there is still a reply to send. An error is wrapped in an object and passes through
 * json_response, which gives it the same headers as other JSON.
 */
#include <nlohmann/json.hpp>

#include "daemon/src/http/responses.h"

namespace tavlod::http {

http::Response json_response(unsigned status, const nlohmann::ordered_json& value) {
  http::Response response;
  response.status = status;
  // Invalid UTF-8 in a value is replaced rather than failing the whole reply.
  response.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  response.headers.set("content-type", "application/json");
  response.headers.set("cache-control", "no-store");
  return response;
}

http::Response error_response(long long status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = message;
  // Checked at full width before the cast to unsigned, so -401 becomes 400 and not a huge number.
  bool usable = status >= 100 && status <= 999;
  return json_response(usable ? unsigned(status) : 400, body);
}

http::Response bytes_response(std::string bytes, std::string_view content_type) {
  http::Response response;
  response.body = std::move(bytes);
  response.headers.set("content-type", http::is_valid_header_value(content_type)
                                           ? std::string(content_type)
                                           : std::string("application/octet-stream"));
  response.headers.set("cache-control", "no-store");
  return response;
}

}  // namespace tavlod::http
