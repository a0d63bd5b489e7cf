#pragma once

// The daemon's HTTP layer, independent of the transport: requests, responses, streamed bodies,
// WebSocket take-over, handlers, middleware layers and the router. The HTTP/1.1 transport
// (http1.cpp) and any other transport fill a Request, hand it to Router::handle and write the
// Response back; handlers never see the transport.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "common/result.h"

namespace tavlod::http {

namespace asio = boost::asio;

// Header fields in the order they were added. Names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of `name`, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  // Appends a field (a name may occur several times).
  void add(std::string name, std::string value);
  // Replaces every field of `name` by one field with `value`, at the place of the first.
  void set(std::string name, std::string value);
  void remove(std::string_view name);

  std::vector<Field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<Field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }

 private:
  std::vector<Field> fields_;
};

// Whether `a` and `b` are equal ignoring ASCII case.
bool iequals(std::string_view a, std::string_view b);
// `text` with its ASCII letters in lower case; other bytes stay as they are.
std::string to_lower(std::string_view text);
// Whether `text` is an HTTP token, as a method or a header name must be: not empty, and only
// letters, digits and "!#$%&'*+-.^_`|~".
bool is_token(std::string_view text);
// Whether `value` may stand in a header: no control character other than tab, and no 0x7F.
bool is_valid_header_value(std::string_view value);
// The length a `content-length` value states: decimal digits alone, else nothing.
std::optional<uint64_t> parse_content_length(std::string_view value);

// A body that arrives or leaves in pieces, so that large transfers keep memory flat.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next piece of the body, or an empty piece once the body has ended. An error means the
  // body was cut short.
  virtual asio::awaitable<tavlo::Result<std::string>> read() = 0;
};

// Typed values that layers attach to a request for the handlers (the caller's device, ...).
class Extensions {
 public:
  template <class T>
  void insert(T value) {
    items_[typeid(T)] = std::move(value);
  }
  template <class T>
  const T* get() const {
    auto it = items_.find(typeid(T));
    return it == items_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

 private:
  std::unordered_map<std::type_index, std::any> items_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent
  std::string path;    // the target before its first "?"; "/" when that is empty
  std::string query;   // the text after the first "?", without it
  Headers headers;
  // The body not read yet. Routes that buffer their body have it read into `body` before the
  // handler runs; streaming routes read it here piece by piece.
  std::shared_ptr<BodyStream> body_stream;
  std::string body;
  // Values of the route's "{name}" segments.
  std::vector<std::pair<std::string, std::string>> path_params;
  Extensions extensions;
  // Whether the transport can hand this connection over to a WebSocket.
  bool can_upgrade = false;
  // Set by a layer once the request has proved a paired phone's credential. The transport then
  // keeps the connection as a phone's: a long idle time, kept alive however full the listener.
  bool authenticated = false;

  // The value of the path segment "{name}"; empty when the route has none.
  std::string_view param(std::string_view name) const;
};

// Splits a request target into path and query as Request holds them.
void split_target(std::string_view target, std::string& path, std::string& query);

// Reads the whole remaining body of `request` into memory. Fails with kind kBodyTooLarge (message
// "length limit exceeded") once more than `limit` bytes arrive, or with the transport's reason.
asio::awaitable<tavlo::Result<std::string>> read_body(Request& request, std::size_t limit);

// One side of an open WebSocket. At most one read and one write may be outstanding at a time;
// a read and a write may run together (the two directions of a bridge).
class WebSocket {
 public:
  enum class Kind { kText, kBinary };
  struct Message {
    Kind kind = Kind::kBinary;
    std::string data;
  };
  // The statuses of a close message (RFC 6455 section 7.4.1) that sessions end with.
  enum class CloseCode : uint16_t {
    kNone = 0,                // a close message without a status
    kUnsupportedData = 1003,  // a kind of message the session does not take (binary, say)
    kInvalidPayload = 1007,   // a message whose content its kind does not allow
    kPolicyViolation = 1008,  // a message against the session's rules
    kTooBig = 1009,           // a message too big to take
  };

  virtual ~WebSocket() = default;
  // Messages larger than this end the connection on read, with a close message of status
  // kTooBig; so do messages of so many frames that their framing alone is that large.
  virtual void set_max_message_size(std::size_t bytes) = 0;
  // The next text or binary message. Pings are answered by the transport; pongs are dropped. A
  // close message from the peer, the end of the connection and errors all fail the read.
  virtual asio::awaitable<tavlo::Result<Message>> read() = 0;
  virtual asio::awaitable<tavlo::Result<void>> write(Kind kind, std::string_view data) = 0;
  // Sends a close message with `code` and waits for the peer's; errors are ignored. Counts as a
  // write: never while another write is under way.
  virtual asio::awaitable<void> close(CloseCode code) = 0;
  asio::awaitable<void> close() { return close(CloseCode::kNone); }
};

using WebSocketSession = std::function<asio::awaitable<void>(WebSocket&)>;

struct Response {
  Response() = default;
  explicit Response(unsigned status) : status(status) {}

  unsigned status = 200;
  Headers headers;
  // The body when `body_stream` is not set.
  std::string body;
  // A streamed body. Its length is the `content-length` header when the handler sets one, else
  // unknown (sent chunked).
  std::shared_ptr<BodyStream> body_stream;
  // Set on an accepted WebSocket upgrade: the transport completes the handshake and runs this
  // session on the connection, which never returns to HTTP.
  WebSocketSession websocket;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;
// A layer around a handler: it may answer by itself or call `next`.
using Middleware = std::function<asio::awaitable<Response>(Request&, const Handler& next)>;

inline constexpr const char* kPlainText = "text/plain; charset=utf-8";
// A plain-text answer of the routing layer itself.
Response text_response(unsigned status, std::string body);
// The answer to a body `read_body` failed on: 413 {"error": reason} when it was too large, else
// 400 with the reason as plain text.
Response body_rejection(const tavlo::Error& error);

// The status a request is answered with when reading it failed, by the failure's kind: 413 for a
// body over its limit, 400 for any other failure, whatever its number.
unsigned status_for(const tavlo::Error& error);

// Checks a WebSocket upgrade request the way the phone expects. Gives the rejection to send, or
// nothing when the request may be upgraded.
std::optional<Response> websocket_rejection(const Request& request);
// Accepts a WebSocket upgrade: the transport answers 101 and runs `session` on the connection.
// The request must have passed `websocket_rejection`.
Response websocket_upgrade(WebSocketSession session);

inline constexpr std::size_t kDefaultBodyLimit = 2 * 1024 * 1024;

struct RouteOptions {
  // Whole-body routes: the router reads the body into Request::body under this limit before the
  // handler runs (413 when it is larger). Nothing: the handler reads Request::body_stream itself.
  std::optional<std::size_t> buffer_body;
  // The buffered body is JSON: one that nests deeper than a document can safely be held is
  // answered 400 "invalid JSON" (and logged) before the handler runs.
  bool json_body = false;
};
// A whole JSON body under the default limit: what the daemon's POST handlers read.
inline const RouteOptions kWholeBody{kDefaultBodyLimit, true};

// Maps method and path to handlers. Paths match exactly, case-sensitively, on the path without
// its query; a "{name}" segment matches one non-empty segment. Built once, then read-only, so
// requests are routed concurrently without a lock.
class Router {
 public:
  // Adds a handler for `method` on `path`. A method and path registered again get the new handler
  // and options in the place of the old.
  Router& route(std::string_view method, std::string_view path, Handler handler,
                RouteOptions options = {});
  // Whether a handler is registered for `method` on exactly the pattern `path`.
  bool serves(std::string_view method, std::string_view path) const;
  // Every registered method and pattern ("GET /api/devices/{id}"), in the order registered.
  std::vector<std::string> routes() const;
  // Answers any method on any path without a route. Without one such paths get 404.
  Router& fallback(Handler handler);
  // Wraps the whole router (every route, the fallback and the routing layer's own answers) in
  // `layer`; the last layer added is the outermost.
  Router& layer(Middleware layer);

  // A method no route has (HEAD counts where GET is routed) is answered 501 before any layer
  // runs. A handler or layer that throws is answered 500 and logged: an exception never reaches
  // the transport.
  asio::awaitable<Response> handle(Request& request) const;

 private:
  struct MethodRoute {
    std::string method;
    Handler handler;
    RouteOptions options;
  };
  struct Route {
    std::vector<std::string> segments;
    std::vector<MethodRoute> methods;
  };

  const Route* match(std::string_view path, Request& request) const;
  asio::awaitable<Response> dispatch(Request& request) const;
  // Runs the `depth` innermost layers around the routing.
  asio::awaitable<Response> run_layers(std::size_t depth, Request& request) const;

  std::vector<Route> routes_;
  // Every method a route has, HEAD wherever GET is.
  std::set<std::string, std::less<>> methods_;
  Handler fallback_;
  std::vector<Middleware> layers_;
};

// Query parameters decoded as a form (percent escapes, "+" as a blank), in order.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// A request's query parameters read by name and type for a handler. A parameter that cannot be
// read as its type gives an error whose message is the reason for `query_rejection`. Names not
// asked for are ignored.
class QueryParams {
 public:
  explicit QueryParams(std::string_view query) : pairs_(parse_query(query)) {}

  // Nothing when absent; a name given twice is "duplicate field `name`".
  tavlo::Result<std::optional<std::string>> text(std::string_view name) const;
  // A decimal integer from 0 to `max`.
  tavlo::Result<std::optional<uint64_t>> unsigned_integer(std::string_view name,
                                                          uint64_t max) const;
  // "true" or "false".
  tavlo::Result<std::optional<bool>> boolean(std::string_view name) const;
  // The reason for a required parameter that is absent.
  static tavlo::Error missing(std::string_view name);

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// 400 "Failed to deserialize query string: {reason}".
Response query_rejection(std::string_view reason);

}  // namespace tavlod::http
