#pragma once

#include <string>
#include <string_view>

#include "daemon/src/http/http.h"

namespace tavlod::http {

// Response compression for the phone router: gzip at zlib's default level when the request
// accepts it. A response is compressible when it has no content-encoding and no content-range, its
// body is at least 32 bytes or of unknown length, and its content type is not a gRPC (other than
// gRPC-Web), image (other than SVG) or event-stream type. Every compressible response carries
// `vary: accept-encoding`, compressed or not; a compressed one loses content-length and
// accept-ranges, and its body is compressed as it streams.
Middleware compression();

// Whether an accept-encoding value accepts gzip (by name, with a q-value above 0).
bool accepts_gzip(std::string_view accept_encoding);
bool is_compressible(const Response& response);

}  // namespace tavlod::http
