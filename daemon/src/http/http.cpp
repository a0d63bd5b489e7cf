/*
 * Takes a parsed request to its response: header lookup and checks, body collection, routing and
 * query parsing. `Router::handle` refuses methods that no route registered, then runs the layers
 * from the last added to the first; the innermost step, `dispatch`, matches the path, buffers the
 * body if the route asks for it and calls the handler. Registration changes the router's tables
 * and request handling only reads them, across suspension points too, so routes and layers must be
 * in place before requests are served. Bad client input comes back as a Result or a ready Response
 * rather than an exception.
 */
#include "daemon/src/http/http.h"

#include <algorithm>
#include <charconv>
#include <exception>

#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/core/log.h"
#include "daemon/src/http/responses.h"

namespace tavlod::http {

namespace {

// ASCII only and independent of the locale: bytes outside A-Z come back unchanged.
char lower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Empty segments are kept: "/a" gives "" and "a", "/a/" gives "", "a" and "", so the two are
// different routes. The views point into `path`, which must outlive them.
std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    segments.push_back(path.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// A bare "{}" has no name and counts as literal text.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether the first value of `name` holds `token` anywhere, ignoring case.
bool header_contains(const Headers& headers, std::string_view name, std::string_view token) {
  // Only the value is lowered, so `token` must be passed in lower case. "keep-alive, Upgrade"
  // holds "upgrade".
  auto value = headers.get(name);
  return value && to_lower(*value).find(token) != std::string::npos;
}

// Compares the whole value of the first such field, without trimming spaces or splitting lists.
bool header_equals(const Headers& headers, std::string_view name, std::string_view expected,
                   bool ignore_case) {
  auto value = headers.get(name);
  if (!value) return false;
  return ignore_case ? iequals(*value, expected) : *value == expected;
}

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string to_lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// Refuses control characters other than tab, so a value can't carry CR or LF and start a header
// line of its own. The unsigned cast matters: with a signed char, bytes from 0x80 up would be
// negative and count as below 0x20.
bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
}

// from_chars takes no leading space or sign here, reports overflow past 64 bits, and stops at the
// first non-digit, which the `end` check turns into a refusal: "42" gives 42, "+42", "42a" and "4,
// 4" give nothing.
std::optional<uint64_t> parse_content_length(std::string_view value) {
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

// The first field of that name wins. The view points into the stored value, so it must not be used
// after the headers change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field, value] : fields_) {
    if (iequals(field, name)) return std::string_view(value);
  }
  return std::nullopt;
}

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

// The first match keeps its place and spelling and later ones go: with A:1, B:2, a:3, setting "a"
// to 9 leaves A:9, B:2. `name` is moved from only on the early return, as the erase below still
// reads it.
void Headers::set(std::string name, std::string value) {
  auto first = std::find_if(fields_.begin(), fields_.end(),
                            [&](const Field& field) { return iequals(field.first, name); });
  if (first == fields_.end()) {
    add(std::move(name), std::move(value));
    return;
  }
  first->second = std::move(value);
  fields_.erase(std::remove_if(first + 1, fields_.end(),
                               [&](const Field& field) { return iequals(field.first, name); }),
                fields_.end());
}

void Headers::remove(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& field) { return iequals(field.first, name); }),
                fields_.end());
}

// Names are compared with case, unlike header names. An unknown name gives an empty view.
std::string_view Request::param(std::string_view name) const {
  for (const auto& [key, value] : path_params) {
    if (key == name) return value;
  }
  return {};
}

// Cuts at the first '?': "/a?b?c" gives "/a" and "b?c", and "?x=1" gives "/" and "x=1". Nothing is
// decoded here. `target` must not view into `path`, which is overwritten before the query is
// taken.
void split_target(std::string_view target, std::string& path, std::string& query) {
  std::size_t mark = target.find('?');
  path = std::string(target.substr(0, mark));
  query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1));
  if (path.empty()) path.assign(1, '/');
}

asio::awaitable<tavlo::Result<std::string>> read_body(Request& request, std::size_t limit) {
  tavlo::Error too_large{"length limit exceeded", 0, tavlo::Error::Kind::kBodyTooLarge};
  // A declared length over the limit is refused before anything is read, so a client waiting
  // for "100 Continue" never sends the body.
  if (auto declared = request.headers.get("content-length")) {
    // A length that doesn't parse counts as 0 and passes; the loop below still counts the real
    // bytes.
    if (parse_content_length(*declared).value_or(0) > limit) co_return too_large;
  }
  std::string body;
  if (!request.body_stream) co_return body;
  for (;;) {
    auto piece = co_await request.body_stream->read();
    if (!piece) co_return piece.error();
    // An empty piece marks the end of the body.
    if (piece->empty()) co_return body;
    // Written as a subtraction so nothing can overflow: `body` never exceeds `limit`. With a limit
    // of 10 and 8 bytes held, a piece of 3 is refused because 3 > 2.
    if (piece->size() > limit - body.size()) co_return too_large;
    body += *piece;
  }
}

Response text_response(unsigned status, std::string body) {
  Response response;
  response.status = status;
  response.headers.add("content-type", kPlainText);
  response.body = std::move(body);
  return response;
}

unsigned status_for(const tavlo::Error& error) {
  switch (error.kind) {
    case tavlo::Error::Kind::kBodyTooLarge:
      return 413;
    case tavlo::Error::Kind::kFailed:
    case tavlo::Error::Kind::kSystem:
    case tavlo::Error::Kind::kEndOfStream:
    case tavlo::Error::Kind::kTimedOut:
      break;
  }
  return 400;
}

// For errors other than an oversized body the message goes to the client as it stands, so it must
// be fit to show.
Response body_rejection(const tavlo::Error& error) {
  if (status_for(error) == 413) {
    return error_response(413, "Failed to buffer the request body: length limit exceeded");
  }
  return text_response(400, "Failed to buffer the request body: " + error.message);
}

// Returns nothing when the upgrade may go ahead; otherwise the first failed check decides the
// answer. `can_upgrade` comes last, so a 426 means the headers were in order.
std::optional<Response> websocket_rejection(const Request& request) {
  if (request.method != "GET") return text_response(405, "Request method must be `GET`");
  if (!header_contains(request.headers, "connection", "upgrade")) {
    return text_response(400, "Connection header did not include 'upgrade'");
  }
  if (!header_equals(request.headers, "upgrade", "websocket", true)) {
    return text_response(400, "`Upgrade` header did not include 'websocket'");
  }
  if (!request.headers.contains("sec-websocket-key")) {
    return text_response(400, "`Sec-WebSocket-Key` header missing");
  }
  if (!header_equals(request.headers, "sec-websocket-version", "13", false)) {
    return text_response(400, "`Sec-WebSocket-Version` header did not include '13'");
  }
  if (!request.can_upgrade) {
    return text_response(
        426, "WebSocket request couldn't be upgraded since no upgrade state was present");
  }
  return std::nullopt;
}

Response websocket_upgrade(WebSocketSession session) {
  Response response;
  response.status = 101;
  response.websocket = std::move(session);
  return response;
}

Router& Router::route(std::string_view method, std::string_view path, Handler handler,
                      RouteOptions options) {
  std::vector<std::string> segments;
  for (auto segment : split_segments(path)) segments.emplace_back(segment);
  // Parameter names are part of the comparison: "/a/{id}" and "/a/{name}" become two routes, and
  // `match` stops at the first. Methods of one path need the same parameter names to share a
  // route.
  auto existing = std::find_if(routes_.begin(), routes_.end(),
                               [&](const Route& route) { return route.segments == segments; });
  if (existing == routes_.end()) {
    routes_.push_back(Route{std::move(segments), {}});
    // push_back may have moved the routes, so the old iterator can't be used.
    existing = routes_.end() - 1;
  }
  // Registering a method and path again replaces the handler in its place.
  methods_.emplace(method);
  // `dispatch` answers HEAD through a GET route; without this entry `handle` would refuse it with
  // 501 first.
  if (method == "GET") methods_.emplace("HEAD");
  MethodRoute entry{std::string(method), std::move(handler), options};
  auto same = std::find_if(existing->methods.begin(), existing->methods.end(),
                           [&](const MethodRoute& known) { return known.method == method; });
  if (same != existing->methods.end()) {
    *same = std::move(entry);
  } else {
    existing->methods.push_back(std::move(entry));
  }
  return *this;
}

// Looks for the pattern as registered, not for a path it would match: "/a/{id}" is found, "/a/7"
// is not. HEAD isn't implied by GET here.
bool Router::serves(std::string_view method, std::string_view path) const {
  std::vector<std::string> segments;
  for (auto segment : split_segments(path)) segments.emplace_back(segment);
  return std::any_of(routes_.begin(), routes_.end(), [&](const Route& route) {
    return route.segments == segments &&
           std::any_of(route.methods.begin(), route.methods.end(),
                       [&](const MethodRoute& known) { return known.method == method; });
  });
}

std::vector<std::string> Router::routes() const {
  std::vector<std::string> listed;
  for (const auto& route : routes_) {
    std::string path;
    for (std::size_t i = 0; i < route.segments.size(); ++i) {
      if (i > 0) path += '/';
      path += route.segments[i];
    }
    for (const auto& known : route.methods) listed.push_back(known.method + " " + path);
  }
  return listed;
}

// Runs inside the layers, for paths that no route matches. A known path with the wrong method gets
// 405 instead.
Router& Router::fallback(Handler handler) {
  fallback_ = std::move(handler);
  return *this;
}

Router& Router::layer(Middleware layer) {
  layers_.push_back(std::move(layer));
  return *this;
}

// The first registered match wins, not the most specific, so "/a/new" must be registered before
// "/a/{id}". The path is split before decoding, so an encoded slash can't add a segment.
const Router::Route* Router::match(std::string_view path, Request& request) const {
  auto segments = split_segments(path);
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    bool matches = true;
    for (std::size_t i = 0; i < segments.size() && matches; ++i) {
      const auto& pattern = route.segments[i];
      // Literal segments are compared with the undecoded text. A parameter needs at least one
      // character, so "/a/" doesn't match "/a/{id}".
      matches = is_param(pattern) ? !segments[i].empty() : pattern == segments[i];
    }
    if (!matches) continue;
    // Parameters are stored only once the whole path fits, so a candidate that fails halfway
    // leaves none behind.
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& pattern = route.segments[i];
      if (is_param(pattern)) {
        request.path_params.emplace_back(pattern.substr(1, pattern.size() - 2),
                                         tavlo::utf8_lossy(tavlo::percent_decode(segments[i])));
      }
    }
    return &route;
  }
  return nullptr;
}

asio::awaitable<Response> Router::dispatch(Request& request) const {
  const Route* route = match(request.path, request);
  if (!route) {
    if (fallback_) co_return co_await fallback_(request);
    co_return Response{404};
  }
  auto find = [&](std::string_view method) -> const MethodRoute* {
    for (const auto& entry : route->methods) {
      if (entry.method == method) return &entry;
    }
    return nullptr;
  };
  // The exact method is tried first, so a HEAD handler registered by itself takes precedence over
  // GET.
  const MethodRoute* entry = find(request.method);
  // A GET route serves HEAD too; the transport leaves the body out.
  if (!entry && request.method == "HEAD") entry = find("GET");
  if (!entry) {
    // A path with GET and POST handlers answers "GET,HEAD,POST".
    std::string allow;
    for (const auto& method : route->methods) {
      if (!allow.empty()) allow += ',';
      allow += method.method;
      if (method.method == "GET") allow += ",HEAD";
    }
    Response response{405};
    response.headers.add("allow", std::move(allow));
    co_return response;
  }
  // `buffer_body` holds the size limit. Without it the body is left unread for the handler, and
  // `json_body` has no effect.
  if (entry->options.buffer_body) {
    auto body = co_await read_body(request, *entry->options.buffer_body);
    if (!body) co_return body_rejection(body.error());
    request.body = std::move(*body);
    // Checked before the handler runs, so a parser that recurses per level isn't given input deep
    // enough to exhaust the stack.
    if (entry->options.json_body && !tavlo::json_depth_within(request.body)) {
      core::log::warn("tavlod::http", "refused a JSON body nested deeper than {} levels: {} {}",
                      tavlo::kJsonDepthLimit, core::log::escape(request.method),
                      core::log::escape(request.path));
      co_return error_response(400, "invalid JSON");
    }
  }
  co_return co_await entry->handler(request);
}

asio::awaitable<Response> Router::handle(Request& request) const {
  // Methods are case-sensitive: "get" is not GET. One no route serves goes no further, so that
  // no layer judges a request by a method it would read differently.
  if (!methods_.contains(request.method)) co_return error_response(501, "unknown method");
  // The co_await has to stay inside the try: exceptions from layers and handlers surface there.
  // Their text goes to the log and the client gets a bare 500.
  try {
    co_return co_await run_layers(layers_.size(), request);
  } catch (const std::exception& e) {
    core::log::error("tavlod::http", "request handler failed: {}", e.what());
  }
  co_return Response{500};
}

// `depth` counts the layers still to run. With two, layers_[1] goes first, its `next` runs
// layers_[0], and depth 0 reaches `dispatch`. A layer that doesn't call `next` answers the request
// itself.
asio::awaitable<Response> Router::run_layers(std::size_t depth, Request& request) const {
  if (depth == 0) co_return co_await dispatch(request);
  // `next` lives in this frame for as long as the layer may call it.
  Handler next = [this, depth](Request& inner) { return run_layers(depth - 1, inner); };
  co_return co_await layers_[depth - 1](request, next);
}

// Keeps order and duplicates: "a=1&&b" gives ("a", "1") and ("b", ""). Pieces are split before
// decoding, so an encoded '&' or '=' stays part of its name or value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t amp = query.find('&', start);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view piece = query.substr(start, amp - start);
    if (!piece.empty()) {
      // Only the first '=' separates: "a=b=c" is "a" with the value "b=c".
      std::size_t eq = piece.find('=');
      std::string_view name = piece.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? "" : piece.substr(eq + 1);
      pairs.emplace_back(tavlo::utf8_lossy(tavlo::percent_decode(name, true)),
                         tavlo::utf8_lossy(tavlo::percent_decode(value, true)));
    }
    start = amp + 1;
  }
  return pairs;
}

// An absent name is a success holding nothing, a repeated one is an error, and a name without a
// value gives an empty string.
tavlo::Result<std::optional<std::string>> QueryParams::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [key, value] : pairs_) {
    if (key != name) continue;
    if (found) return tavlo::Error{"duplicate field `" + std::string(name) + "`"};
    found = value;
  }
  return found;
}

// `max` is inclusive. One leading '+' is accepted; an empty value is an error, while an absent one
// isn't.
tavlo::Result<std::optional<uint64_t>> QueryParams::unsigned_integer(std::string_view name,
                                                                     uint64_t max) const {
  auto value = text(name);
  if (!value) return value.error();
  if (!*value) return std::optional<uint64_t>();
  std::string_view digits = **value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return tavlo::Error{"cannot parse integer from empty string"};
  uint64_t number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return tavlo::Error{"invalid digit found in string"};
    uint64_t digit = uint64_t(c - '0');
    // Tests number * 10 + digit > max without computing it, as it could overflow. For max 255 and
    // number 25, digit 5 passes (25 > 25 is false) and digit 6 fails (25 > 24). The first half
    // keeps max - digit from wrapping when max is below 9.
    if (digit > max || number > (max - digit) / 10)
      return tavlo::Error{"number too large to fit in target type"};
    number = number * 10 + digit;
  }
  return std::optional<uint64_t>(number);
}

// Exact lower case only: "True", "1" and an empty value are errors.
tavlo::Result<std::optional<bool>> QueryParams::boolean(std::string_view name) const {
  auto value = text(name);
  if (!value) return value.error();
  if (!*value) return std::optional<bool>();
  if (**value == "true") return std::optional<bool>(true);
  if (**value == "false") return std::optional<bool>(false);
  return tavlo::Error{"provided string was not `true` or `false`"};
}

// For callers that require a parameter, since the getters above don't treat absence as an error.
tavlo::Error QueryParams::missing(std::string_view name) {
  return tavlo::Error{"missing field `" + std::string(name) + "`"};
}

Response query_rejection(std::string_view reason) {
  return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace tavlod::http
