#pragma once

// The responses of the daemon's own handlers. All carry `cache-control: no-store`.

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/http/http.h"

namespace tavlod::http {

// Compact JSON text of `value`, members in the order they were added, as application/json.
Response json_response(unsigned status, const nlohmann::ordered_json& value);
// {"error": message}; a status outside 100..999 is sent as 400.
Response error_response(long long status, std::string_view message);
// A 200 carrying `bytes`; a content type that is not a valid header value becomes
// application/octet-stream.
Response bytes_response(std::string bytes, std::string_view content_type);

}  // namespace tavlod::http
