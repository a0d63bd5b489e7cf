/*
 * Builds the daemon's requests to the Mac app and turns the app's replies into responses for the
 * phone. Requests start in one helper that adds the access code, so the functions differ only in
 * what they add and in which client sends. The fallback handler checks the path, reads the phone's
 * body whole and hands both to the proxy, which buffers the reply before it answers. File
 * transfers take the other way: their bodies stream in both directions, and a reply's headers are
 * copied before its body is handed on.
 */
#include "daemon/src/app_link/forward.h"

#include <algorithm>
#include <array>

#include "common/encoding.h"
#include "common/loopback.h"
#include "daemon/src/core/log.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/security/auth.h"

namespace tavlod::app_link {
namespace {

constexpr std::string_view kTarget = "tavlod::app_link";

// The app's headers that reach the phone, by name: every "x-" header and the listed ones. A
// value that could not stand in a header is dropped; of a repeated name the last value counts.
template <std::size_t N>
void copy_headers(const AppReply& reply, const std::array<std::string_view, N>& names,
                  http::Headers& into) {
  for (const auto& [name, value] : reply.headers) {
    // Lower case first, so that the app's "ETag" matches "etag"; the names in a caller's list must
    // therefore be in lower case themselves.
    std::string key = http::to_lower(name);
    bool listed = std::find(names.begin(), names.end(), key) != names.end();
    if ((listed || key.starts_with("x-")) && http::is_valid_header_value(value)) {
      into.set(key, value);
    }
  }
}

// An HTTP status has three digits, so 99 or 1000 becomes 502, while 304 or 404 passes as it is.
unsigned relayed_status(unsigned status) {
  return status >= 100 && status <= 999 ? status : 502;
}

// `why` goes to the log alone; the phone gets the fixed sentence whatever the cause.
http::Response not_answering(std::string_view why) {
  core::log::warn(kTarget, "proxy to the Mac failed: {}", why);
  return http::error_response(502, kMacNotAnswering);
}

// The app's reply body, handed to the transport piece by piece.
class ReplyBody : public http::BodyStream {
 public:
  explicit ReplyBody(AppReply reply) : reply_(std::move(reply)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override { return reply_.read_some(); }

 private:
  // Held by value, so the reply lives as long as the response that streams from it.
  AppReply reply_;
};

// Sets only what the requests have in common. The head limit, the use of the spare connection and
// a streamed body are left at their defaults for the callers to change.
AppRequest app_request(const AppLink& app, std::string method, std::string target,
                       std::optional<std::string> content_type, std::string body) {
  AppRequest request;
  request.method = std::move(method);
  request.target = std::move(target);
  request.headers.emplace_back(tavlo::loopback::kAccessCodeHeader, app.access_code);
  if (content_type) request.headers.emplace_back("content-type", std::move(*content_type));
  request.body = std::move(body);
  return request;
}

}  // namespace

asio::awaitable<tavlo::Result<AppReply>> mac_request(
    const AppLink& app, std::string method, std::string target,
    std::optional<std::string> content_type, std::string body,
    std::optional<std::chrono::milliseconds> head_limit) {
  AppRequest request = app_request(app, std::move(method), std::move(target),
                                   std::move(content_type), std::move(body));
  request.head_limit = head_limit;
  co_return co_await app.client.send(std::move(request));
}

asio::awaitable<http::Response> proxy_to_mac(const AppLink& app, std::string method,
                                             std::string target,
                                             std::optional<std::string> content_type,
                                             std::optional<std::string> if_none_match,
                                             std::string body) {
  AppRequest request = app_request(app, std::move(method), std::move(target),
                                   std::move(content_type), std::move(body));
  // Lets the app answer 304 to a phone that already holds the current version; that status is
  // relayed like any other.
  if (if_none_match) request.headers.emplace_back("if-none-match", std::move(*if_none_match));
  request.spare = true;
  auto reply = co_await app.client.send(std::move(request));
  if (!reply) co_return not_answering(reply.error().message);
  // A reply cut short would reach the phone as a whole one with the wrong body.
  auto reply_body = co_await reply->read_all();
  if (!reply_body) co_return not_answering(reply_body.error().message);

  http::Response response;
  response.status = relayed_status(reply->status);
  auto type = reply->header("content-type");
  // The type is passed on only as visible text: "text/plain; name=" followed by a non-ASCII letter
  // becomes "application/json", as does a reply without a type.
  response.headers.set("content-type", type && security::is_visible_text(*type)
                                           ? std::string(*type)
                                           : std::string("application/json"));
  // `content-type` is left out of the list because it has its own fallback above; listed here, the
  // app's value could replace that fallback.
  copy_headers(*reply, std::array<std::string_view, 1>{"etag"}, response.headers);
  response.body = std::move(*reply_body);
  co_return response;
}

// The coroutine reads `app` from the handler object and `request` by reference, so both the
// handler and the request must outlive the call.
http::Handler forward_to_mac(std::shared_ptr<const AppLink> app) {
  return [app](http::Request& request) -> asio::awaitable<http::Response> {
    // Compared after decoding, so "/%69nternal/x" is refused like "/internal/x". It is a plain
    // prefix test, which also refuses "/internalx". What is forwarded is the target as it came,
    // not the decoded path.
    if (tavlo::percent_decode(request.path).starts_with("/internal")) {
      co_return http::error_response(404, "not found");
    }
    // Nothing is forwarded unless it is the body the phone sent: a cut or oversized body would
    // reach the app as an empty one.
    auto body = co_await http::read_body(request, kForwardBodyLimit);
    if (!body) co_return http::body_rejection(body.error());
    co_return co_await proxy_to_mac(*app, request.method, request.target,
                                    security::header_text(request.headers, "content-type"),
                                    security::header_text(request.headers, "if-none-match"),
                                    std::move(*body));
  };
}

asio::awaitable<tavlo::Result<AppReply>> file_request(const AppLink& app, std::string method,
                                                      std::string target, HeaderFields headers,
                                                      std::shared_ptr<http::BodyStream> body,
                                                      uint64_t length) {
  // No content type is passed here; a transfer that needs one brings it in `headers`.
  AppRequest request = app_request(app, std::move(method), std::move(target), std::nullopt, "");
  for (auto& field : headers) request.headers.push_back(std::move(field));
  if (body) {
    // The lambda shares ownership of `body`, so the stream stays alive as long as the request can
    // still read from it.
    request.body_source = [body]() { return body->read(); };
    request.body_length = length;
  }
  // Of `app` only the access code is used; `app.client` and its overall limit, which a long
  // transfer could exceed, play no part.
  co_return co_await file_client().send(std::move(request));
}

http::Response proxied_stream_response(AppReply reply) {
  // `content-length` can be relayed because the body passes through unchanged. `etag` is not
  // listed, unlike in `proxy_to_mac`, and a missing content type gets no default.
  static constexpr std::array<std::string_view, 5> kStreamHeaders = {
      "content-type", "content-range", "accept-ranges", "content-length", "content-disposition"};
  http::Response response;
  response.status = relayed_status(reply.status);
  copy_headers(reply, kStreamHeaders, response.headers);
  // Comes last because it moves the reply away, and the status and headers are read from it above.
  response.body_stream = std::make_shared<ReplyBody>(std::move(reply));
  return response;
}

}  // namespace tavlod::app_link
