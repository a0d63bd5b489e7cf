#pragma once

// The daemon's calls into the Mac app's local API (127.0.0.1:8781) and the relay of the app's
// replies to the phone. Every request to the app carries the access code in `X-Access-Code`; the
// phone never sees it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "daemon/src/app_link/app_client.h"
#include "daemon/src/http/http.h"

namespace tavlod::app_link {

// What the phone gets when the app cannot be reached or its reply breaks off.
inline constexpr const char* kMacNotAnswering =
    "Tavlo on the Mac isn't answering. Open it from Applications.";
// The largest phone body the fallback forwards.
inline constexpr std::size_t kForwardBodyLimit = 1024 * 1024;

// The daemon's way to the Mac app: the client of its local API and the access code every request
// carries. Assembled once at start and never changed.
struct AppLink {
  std::string access_code;
  AppClient client;  // 15 seconds overall per request
};

// Sends a request to the app on `app.client` with `X-Access-Code` and, when given,
// `content-type`; returns the reply with its body still to be read, or the failure. `target` is
// the path with its query, sent unchanged. The caller decides what the reply means; a caller that
// must not wait the client's 15 seconds for the reply's head gives `head_limit`.
asio::awaitable<tavlo::Result<AppReply>> mac_request(
    const AppLink& app, std::string method, std::string target,
    std::optional<std::string> content_type, std::string body,
    std::optional<std::chrono::milliseconds> head_limit = std::nullopt);

// Forwards a request to the app and relays its reply whole: the status, its content type
// ("application/json" when it gives none), its "x-" headers and `etag`, and the body. When the app
// does not answer or its reply breaks off: 502 with `kMacNotAnswering` and a warning in the log.
// For a phone's requests: it uses and leaves the worker's spare connection to the app.
asio::awaitable<http::Response> proxy_to_mac(const AppLink& app, std::string method,
                                             std::string target,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string> if_none_match,
                                             std::string body);

// The phone router's fallback: any method on any path without a route of its own goes to the app
// with its path, query, method, `content-type`, `if-none-match` and body (at most 1 MiB). Paths
// under "/internal" are the app's routes for the daemon alone: 404, never forwarded.
http::Handler forward_to_mac(std::shared_ptr<const AppLink> app);

// Sends a file transfer to the app on `file_client`: `X-Access-Code` and `headers`, with the body
// streamed from `body` (exactly `length` bytes) when given.
asio::awaitable<tavlo::Result<AppReply>> file_request(
    const AppLink& app, std::string method, std::string target, HeaderFields headers,
    std::shared_ptr<http::BodyStream> body = nullptr, uint64_t length = 0);

// The phone's response to a file transfer: the app's status, its content type, range, length,
// disposition and "x-" headers, and its body passed on piece by piece as it arrives.
http::Response proxied_stream_response(AppReply reply);

}  // namespace tavlod::app_link
