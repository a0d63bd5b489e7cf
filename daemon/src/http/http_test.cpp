/*
 * Exercises the HTTP layer without a socket: routing, body buffering, layers, WebSocket upgrade
 * checks, headers and query parsing. The router tests build a Request by hand, run the router's
 * coroutine to its end with run_to_end and look at the finished Response. Bodies come from
 * PiecesBody, whose read counter shows whether the router touched the body at all. Many cases sit
 * in tables, and their failure messages name the row's input or expected text, since the line
 * number alone would be the same for every row.
 */
#include "daemon/src/http/http.h"

#include <cerrno>
#include <deque>
#include <future>

#include <gtest/gtest.h>

#include "daemon/src/core/testing/run_to_end.h"

namespace tavlod::http {
namespace {

// A request body that arrives in the given pieces, then ends or fails.
class PiecesBody : public BodyStream {
 public:
  // The failure comes only after the last piece: {"he"} with "connection reset" gives one good
  // read and then the error. Without a failure the body ends normally.
  explicit PiecesBody(std::deque<std::string> pieces, std::optional<std::string> failure = {})
      : pieces_(std::move(pieces)), failure_(std::move(failure)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    // Counted before the outcome is known, so the read that reports the end or the failure counts
    // too. Zero therefore means the body was never asked for.
    ++reads;
    if (!pieces_.empty()) {
      std::string piece = std::move(pieces_.front());
      pieces_.pop_front();
      co_return piece;
    }
    if (failure_) co_return tavlo::Error{*failure_};
    // An empty string marks the end of the body, so a piece given to this class must not be empty
    // itself: it would look like an early end.
    co_return std::string();
  }
  int reads = 0;

 private:
  std::deque<std::string> pieces_;
  std::optional<std::string> failure_;
};

Request make_request(std::string method, std::string target) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  // Reads request.target, so the target has to be in place first. Path and query are both derived
  // from it.
  split_target(request.target, request.path, request.query);
  // The first read of this body reports its end, so a route that buffers whole bodies has a stream
  // to read and gets an empty body.
  request.body_stream = std::make_shared<PiecesBody>(std::deque<std::string>{});
  return request;
}

// Makes a handler that ignores its request. The text lives in the lambda, not in the coroutine's
// frame, so the handler must stay alive until the coroutine it started has finished.
Handler answer(std::string text) {
  return [text](Request&) -> asio::awaitable<Response> { co_return text_response(200, text); };
}

Response handle(const Router& router, std::string method, std::string target) {
  // Kept as a named local because handlers take the request by reference and it has to outlive the
  // coroutine run below.
  auto request = make_request(std::move(method), std::move(target));
  return testing::run_to_end(router.handle(request));
}

// The table shared by several tests: a path with two methods, a route that takes whole bodies, one
// with a parameter, and a fallback. PUT and DELETE each appear on one path only, which makes them
// known methods everywhere else.
Router sample_router() {
  Router router;
  router.route("GET", "/api/status", answer("status"))
      .route("GET", "/api/process", answer("process list"))
      .route("POST", "/api/process", answer("process action"), kWholeBody)
      .route("PUT", "/api/fs/put", answer("put"))
      .route("DELETE", "/api/devices/{id}",
             [](Request& request) -> asio::awaitable<Response> {
               co_return text_response(200, "delete " + std::string(request.param("id")));
             })
      .fallback([](Request& request) -> asio::awaitable<Response> {
        // No other route here answers 299, so that status alone proves the fallback ran. The
        // echoed path shows what the router matched against.
        co_return text_response(299, "fallback " + request.method + " " + request.path);
      });
  return router;
}

TEST(Router, MatchesThePathAsSentAndFallsBackOtherwise) {
  auto router = sample_router();
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
  };
  // The query takes no part in matching, but a trailing slash, letter case and percent-encoding
  // do: "%73" stands for "s", yet "/api/%73tatus" misses "/api/status". A parameter is decoded
  // after the match, so "abc%20d" arrives as "abc d". {id} takes exactly one non-empty segment, so
  // both "/api/devices/" and "/api/devices/a/b" fall back.
  for (auto c :
       {Case{"GET", "/api/status", 200, "status"}, Case{"GET", "/api/status?x=1", 200, "status"},
        Case{"GET", "/api/status/", 299, "fallback GET /api/status/"},
        Case{"GET", "/API/status", 299, "fallback GET /API/status"},
        Case{"GET", "/api/%73tatus", 299, "fallback GET /api/%73tatus"},
        Case{"PUT", "/api/nothing", 299, "fallback PUT /api/nothing"},
        // A method no route has goes nowhere, not even to the fallback.
        Case{"PATCH", "/api/nothing", 501, R"({"error":"unknown method"})"},
        Case{"get", "/api/status", 501, R"({"error":"unknown method"})"},
        Case{"head", "/api/status", 501, R"({"error":"unknown method"})"},
        Case{"DELETE", "/api/devices/abc%20d", 200, "delete abc d"},
        Case{"DELETE", "/api/devices/", 299, "fallback DELETE /api/devices/"},
        Case{"DELETE", "/api/devices/a/b", 299, "fallback DELETE /api/devices/a/b"}}) {
    auto response = handle(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
  }
}

TEST(Router, AnswersAnUnlistedMethodWith405AndTheAllowedOnes) {
  auto router = sample_router();
  auto post = handle(router, "POST", "/api/status");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.body, "");
  // HEAD is listed although nobody registered it, because the GET handler serves it.
  EXPECT_EQ(post.headers.get("allow"), "GET,HEAD");
  // This path has no PUT, but another one does, so PUT is a known method and the answer is 405
  // rather than 501. The fallback is not consulted once the path itself has matched.
  EXPECT_EQ(handle(router, "PUT", "/api/process").headers.get("allow"), "GET,HEAD,POST");
  auto get = handle(router, "GET", "/api/devices/abc");
  EXPECT_EQ(get.status, 405u);
  // Patterns with parameters take part in the 405 answer like fixed paths do.
  EXPECT_EQ(get.headers.get("allow"), "DELETE");
}

TEST(Router, SaysWhichMethodAndPatternItServes) {
  Router router;
  router.route("GET", "/api/devices", answer("list"));
  router.route("DELETE", "/api/devices/{id}", answer("gone"));
  struct Case {
    const char* method;
    const char* path;
    bool served;
  };
  // serves() compares with the pattern as registered and does not match a request path:
  // "/api/devices/{id}" is found, while "/api/devices/phone-1" is not, though a DELETE to it would
  // be routed.
  for (auto c :
       {Case{"GET", "/api/devices", true}, Case{"POST", "/api/devices", false},
        Case{"DELETE", "/api/devices/{id}", true}, Case{"DELETE", "/api/devices/phone-1", false},
        Case{"GET", "/api/device", false}, Case{"GET", "/api/devices/", false}}) {
    EXPECT_EQ(router.serves(c.method, c.path), c.served) << c.method << " " << c.path;
  }
}

TEST(Router, ServesHeadWithTheGetHandler) {
  auto response = handle(sample_router(), "HEAD", "/api/status");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "status");  // the transport leaves it out
}

TEST(Router, ALaterRegistrationReplacesTheHandlerInItsPlace) {
  Router router;
  router.route("GET", "/x", answer("stand-in"))
      .route("POST", "/x", answer("post"))
      .route("GET", "/x", answer("real"))
      .route("PUT", "/y", answer("put"));
  // The second GET registration wins; the first handler is no longer reachable.
  EXPECT_EQ(handle(router, "GET", "/x").body, "real");
  // The PUT on "/y" makes PUT a known method, so "/x" answers 405 and reveals its methods. GET
  // shows up once and still ahead of POST, so the replacement kept its place.
  EXPECT_EQ(handle(router, "PUT", "/x").headers.get("allow"), "GET,HEAD,POST");
}

TEST(Router, AnswersAThrowingHandlerOrLayerWith500) {
  Router router;
  router.route("GET", "/x", [](Request&) -> asio::awaitable<Response> {
    throw std::runtime_error("handler broke");
    // Never reached, but a co_return is what makes the lambda a coroutine. The exception then
    // surfaces when the router awaits the handler, not when it calls it.
    co_return Response{};
  });
  EXPECT_EQ(handle(router, "GET", "/x").status, 500u);
  router.layer([](Request&, const Handler&) -> asio::awaitable<Response> {
    throw std::runtime_error("layer broke");
    co_return Response{};
  });
  // No route matches here, so without the layer this would be 404. The 500 shows that layers run
  // for unmatched paths and that their exceptions are caught as well.
  EXPECT_EQ(handle(router, "GET", "/missing").status, 500u);
}

TEST(Router, WithoutAFallbackAnUnknownPathIs404WithAnEmptyBody) {
  Router router;
  router.route("GET", "/local/status", answer("ok"));
  auto response = handle(router, "GET", "/local/other");
  EXPECT_EQ(response.status, 404u);
  EXPECT_EQ(response.body, "");
  // The bare 404 has no headers either, not even a content type.
  EXPECT_EQ(response.headers.size(), 0u);
}

TEST(Router, BuffersWholeBodiesUnderTheRouteLimit) {
  Router router;
  router.route(
      "POST", "/echo",
      [](Request& request) -> asio::awaitable<Response> {
        co_return text_response(200, request.body);
      },
      RouteOptions{10});
  // Sends one POST to "/echo" and returns the response with the number of body reads. `declared`
  // becomes the Content-Length header and need not agree with the pieces.
  auto send = [&](std::deque<std::string> pieces, std::optional<std::string> failure = {},
                  std::optional<std::string> declared = {}) {
    auto request = make_request("POST", "/echo");
    auto body = std::make_shared<PiecesBody>(std::move(pieces), std::move(failure));
    // Replaces the empty body from make_request. The local pointer is kept so that the counter can
    // be read after the run.
    request.body_stream = body;
    if (declared) request.headers.add("Content-Length", *declared);
    auto response = testing::run_to_end(router.handle(request));
    return std::make_pair(response, body->reads);
  };
  // 5 + 5 = 10 bytes, exactly the route's limit, which is therefore inclusive. The pieces are
  // joined in order.
  EXPECT_EQ(send({"hello", "12345"}).first.body, "hello12345");

  // 5 + 6 = 11 bytes: the total over all pieces counts, as neither piece passes the limit alone.
  auto [too_long, reads] = send({"hello", "123456"});
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})");
  EXPECT_EQ(too_long.headers.get("content-type"), "application/json");

  // A declared length over the limit is refused before anything is read.
  auto [declared, declared_reads] = send({"x"}, std::nullopt, "11");
  EXPECT_EQ(declared.status, 413u);
  EXPECT_EQ(declared_reads, 0);

  // A body that breaks off is not one that is too long, so it gets 400 and a plain message instead
  // of the JSON object.
  auto failed = send({"he"}, "connection reset").first;
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, "Failed to buffer the request body: connection reset");
}

// The kind of a failure, not its number, picks the answer: a failed system call whose errno is 1
// (EPERM) or a closed stream is no body over the limit.
TEST(BodyRejection, AnswersByTheKindOfTheFailure) {
  using Kind = tavlo::Error::Kind;
  struct Case {
    tavlo::Error error;
    unsigned status;
    std::string body;
  };
  // The first and fourth rows both carry the number 0 and still get different answers, 413 and
  // 400. The last row leaves the kind at its default.
  const Case cases[] = {
      {{"length limit exceeded", 0, Kind::kBodyTooLarge},
       413,
       R"({"error":"Failed to buffer the request body: length limit exceeded"})"},
      {tavlo::system_error("reading the body", EPERM), 400,
       "Failed to buffer the request body: reading the body: Operation not permitted"},
      {{"the peer closed", 1, Kind::kEndOfStream},
       400,
       "Failed to buffer the request body: the peer closed"},
      {{"timed out", 0, Kind::kTimedOut}, 400, "Failed to buffer the request body: timed out"},
      {{"cut short", 1}, 400, "Failed to buffer the request body: cut short"},
  };
  for (const auto& c : cases) {
    auto response = body_rejection(c.error);
    // status_for and body_rejection are both checked, since they must agree on the status for the
    // same error.
    EXPECT_EQ(status_for(c.error), c.status) << c.error.message;
    EXPECT_EQ(response.status, c.status) << c.error.message;
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(Router, RunsLayersOutermostLastAndLetsThemAnswer) {
  std::vector<std::string> trace;
  // Makes a layer that records its way in and out. The name is copied into the layer, while the
  // trace is shared by reference, so entries of all layers land in one sequence.
  auto tracer = [&trace](std::string name) {
    return [&trace, name](Request& request, const Handler& next) -> asio::awaitable<Response> {
      trace.push_back(name + " in");
      if (request.headers.contains("x-stop-at") && request.headers.get("x-stop-at") == name) {
        // Answers without calling next, so nothing further in runs and this layer leaves no "out"
        // entry.
        co_return text_response(403, "stopped by " + name);
      }
      auto response = co_await next(request);
      trace.push_back(name + " out");
      co_return response;
    };
  };
  Router router;
  // Each added layer wraps what is there already, so "outer", added last, sees the request first
  // and the response last.
  router.route("GET", "/x", answer("handler")).layer(tracer("inner")).layer(tracer("outer"));

  EXPECT_EQ(handle(router, "GET", "/x").body, "handler");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in", "inner in", "inner out", "outer out"}));

  // The routing layer's own answers pass through the layers too.
  trace.clear();
  EXPECT_EQ(handle(router, "GET", "/missing").status, 404u);
  // Four entries are the "in" and "out" of both layers, so neither was skipped for the 404.
  EXPECT_EQ(trace.size(), 4u);

  trace.clear();
  auto request = make_request("GET", "/x");
  request.headers.add("X-Stop-At", "outer");
  EXPECT_EQ(testing::run_to_end(router.handle(request)).body, "stopped by outer");
  EXPECT_EQ(trace, (std::vector<std::string>{"outer in"}));
}

TEST(WebSocketRejection, ReportsTheFirstFailingTest) {
  // A request that passes every check; each case below spoils a fresh copy. The mixed-case
  // "Upgrade" and "WebSocket" values and the extra "keep-alive" show that the values are searched
  // without regard to case and as a list.
  auto valid = [] {
    auto request = make_request("GET", "/ws/live");
    request.headers.add("Connection", "keep-alive, Upgrade");
    request.headers.add("Upgrade", "WebSocket");
    request.headers.add("Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ==");
    request.headers.add("Sec-WebSocket-Version", "13");
    // Correct headers are not enough: without this flag the request is refused with 426.
    request.can_upgrade = true;
    return request;
  };
  EXPECT_FALSE(websocket_rejection(valid()));

  struct Case {
    std::function<void(Request&)> spoil;
    unsigned status;
    const char* body;
  };
  // Apart from the last row, each spoils one thing, so its message can only come from that check.
  std::vector<Case> cases{
      {[](Request& r) { r.method = "HEAD"; }, 405, "Request method must be `GET`"},
      {[](Request& r) { r.headers.remove("connection"); }, 400,
       "Connection header did not include 'upgrade'"},
      {[](Request& r) { r.headers.set("Upgrade", "h2c"); }, 400,
       "`Upgrade` header did not include 'websocket'"},
      {[](Request& r) { r.headers.remove("sec-websocket-key"); }, 400,
       "`Sec-WebSocket-Key` header missing"},
      {[](Request& r) { r.headers.set("Sec-WebSocket-Version", "8"); }, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {[](Request& r) { r.can_upgrade = false; }, 426,
       "WebSocket request couldn't be upgraded since no upgrade state was present"},
      // Both the key and the version are wrong: the key is reported.
      {[](Request& r) {
         r.headers.remove("sec-websocket-key");
         r.headers.remove("sec-websocket-version");
       },
       400, "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    // Built anew for each row so that the damage of earlier rows does not add up.
    auto request = valid();
    c.spoil(request);
    auto rejection = websocket_rejection(request);
    // Stops the test here if nothing was rejected, as the lines below dereference the result.
    ASSERT_TRUE(rejection) << c.body;
    EXPECT_EQ(rejection->status, c.status);
    EXPECT_EQ(rejection->body, c.body);
    EXPECT_EQ(rejection->headers.get("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(Headers, CompareNamesWithoutCaseAndKeepOrder) {
  Headers headers;
  headers.add("Vary", "origin");
  headers.add("X-One", "1");
  headers.add("vary", "accept");
  // With two entries under one name, get returns the first.
  EXPECT_EQ(headers.get("VARY"), "origin");
  // Collapses both Vary entries into one, so three entries become two. The survivor keeps the
  // first one's position and its spelling "Vary", not the "VARY" given here.
  headers.set("VARY", "accept-encoding");
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers.begin()->first, "Vary");
  EXPECT_EQ(headers.begin()->second, "accept-encoding");
  headers.remove("x-one");
  EXPECT_FALSE(headers.contains("X-One"));
  EXPECT_FALSE(headers.get("missing"));
}

TEST(ParseQuery, DecodesFormPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // "+" becomes a space and "%21" an exclamation mark, while the malformed "%zz" stays as it is.
  // The empty part between "&&" is dropped, "flag" without "=" gets an empty value, and "=v" keeps
  // its empty name.
  EXPECT_EQ(parse_query("a=1&b=x+y%21&&flag&c=%zz&=v"),
            (Pairs{{"a", "1"}, {"b", "x y!"}, {"flag", ""}, {"c", "%zz"}, {"", "v"}}));
  EXPECT_EQ(parse_query(""), Pairs{});
  // The byte 0xFF is not valid UTF-8, so it turns into U+FFFD, three bytes long.
  EXPECT_EQ(parse_query("n=%ff"), (Pairs{{"n", "\xEF\xBF\xBD"}}));
}

TEST(QueryParams, ReadsTypesOrGivesTheReason) {
  QueryParams query("pid=42&big=70000&neg=-1&empty=&word=x1&force=true&bad=yes&dup=1&dup=2");
  // Two levels: the Result fails on a bad value, and the optional inside is empty when the
  // parameter is absent. The second argument is the largest value accepted.
  EXPECT_EQ(*query.unsigned_integer("pid", 0xFFFFFFFF), std::optional<uint64_t>(42));
  EXPECT_EQ(*query.unsigned_integer("absent", 10), std::nullopt);
  EXPECT_EQ(*query.boolean("force"), std::optional<bool>(true));
  EXPECT_EQ(*query.text("word"), std::optional<std::string>("x1"));
  struct Case {
    tavlo::Result<std::optional<uint64_t>> result;
    const char* reason;
  };
  // 70000 is over the maximum of 65535. "-1" fails on its sign, not on its range. "empty" is
  // present without a value, which is an error, unlike "absent" above. A repeated name is refused
  // even though both of its values are valid numbers.
  for (const auto& c :
       {Case{query.unsigned_integer("big", 0xFFFF), "number too large to fit in target type"},
        Case{query.unsigned_integer("neg", 100), "invalid digit found in string"},
        Case{query.unsigned_integer("empty", 100), "cannot parse integer from empty string"},
        Case{query.unsigned_integer("dup", 100), "duplicate field `dup`"}}) {
    ASSERT_FALSE(c.result) << c.reason;
    EXPECT_EQ(c.result.error().message, c.reason);
  }
  EXPECT_EQ(query.boolean("bad").error().message, "provided string was not `true` or `false`");
  // An absent parameter is no error to the readers, so a handler that requires one uses missing()
  // to make the message.
  auto rejection = query_rejection(QueryParams::missing("pid").message);
  EXPECT_EQ(rejection.status, 400u);
  EXPECT_EQ(rejection.body, "Failed to deserialize query string: missing field `pid`");
}

}  // namespace
}  // namespace tavlod::http
