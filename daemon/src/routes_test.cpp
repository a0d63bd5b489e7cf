// What the routers answer by themselves: the route tables, 405, HEAD, trailing slashes, body
// limits, WebSocket rejections, compression and the loopback guard.

#include <gtest/gtest.h>

#include "daemon/src/run_task.h"
#include "daemon/src/server.h"

namespace tavlod::server {
namespace {

namespace asio = boost::asio;

// A request body held in memory. The first read moves the whole text out, so it is delivered once
// and in one piece.
class OneBody : public http::BodyStream {
 public:
  explicit OneBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    co_return std::exchange(body_, "");
  }

 private:
  std::string body_;
};

struct Sent {
  std::string method;
  std::string target;
  http::Headers headers = {};
  std::string body = {};
};

// Runs one request through the router without a socket. The target is split into path and query
// here because no HTTP parser does it, and a request with a body announces its true length.
http::Response send(const http::Router& router, Sent sent) {
  http::Request request;
  request.method = sent.method;
  request.target = sent.target;
  http::split_target(request.target, request.path, request.query);
  request.headers = sent.headers;
  if (!sent.body.empty()) request.headers.add("content-length", std::to_string(sent.body.size()));
  request.body_stream = std::make_shared<OneBody>(sent.body);
  request.can_upgrade = true;
  // The coroutine may refer to the local `request`, so it has to be run to its end before this
  // function returns.
  return run_task(router.handle(request));
}

http::Headers host(std::string value) {
  http::Headers headers;
  headers.add("Host", std::move(value));
  return headers;
}

// The order of the members matters: both routers are built from `state_`, so it has to be declared
// before them.
class Routers : public ::testing::Test {
 protected:
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<const http::Router> phone_ = public_router(state_);
  std::shared_ptr<const http::Router> local_ = local_router(state_);
};

TEST_F(Routers, PhoneRouterAnswersMethodsPathsAndFallback) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    // Null for the cases that are answered normally; otherwise the exact Allow value. HEAD stands
    // beside GET in it, since a GET route answers HEAD too.
    const char* allow;
  };
  for (auto c :
       {Case{"GET", "/health", 200, nullptr}, Case{"HEAD", "/health", 200, nullptr},
        Case{"POST", "/api/status", 405, "GET,HEAD"},
        Case{"PUT", "/api/process", 405, "GET,HEAD,POST"},
        Case{"GET", "/api/devices/abc", 405, "DELETE"}, Case{"POST", "/ws/live", 405, "GET,HEAD"},
        Case{"GET", "/api/fs/put", 405, "PUT"}}) {
    auto response = send(*phone_, {c.method, c.target});
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.allow) {
      EXPECT_EQ(response.headers.get("allow"), c.allow);
      EXPECT_EQ(response.body, "");
    }
  }
  // Paths without a route of their own, a trailing slash or an empty id among them, fall back to
  // forwarding (not built yet, so 501 from the fallback).
  for (const char* target : {"/api/status/", "/api/nothing-here", "/api/devices/", "/internal/x"}) {
    auto response = send(*phone_, {"GET", target});
    // The 501 with the fallback's body tells a path without a route from a known path with the
    // wrong method, which gets 405.
    EXPECT_EQ(response.status, 501u) << target;
    EXPECT_EQ(response.body, R"({"error":"not implemented"})");
  }
}

TEST_F(Routers, PhoneRouterLimitsWholeBodiesPerRoute) {
  // 3 MiB is 3145728 bytes, above the 2097152 (2 MiB) that /api/elevate takes. The last check
  // below sends exactly 2 MiB and gets past the limit, so the limit itself is still allowed.
  std::string three_mib(3 * 1024 * 1024, 'x');
  auto elevate = send(*phone_, {"POST", "/api/elevate", {}, three_mib});
  EXPECT_EQ(elevate.status, 413u);
  EXPECT_EQ(elevate.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(elevate.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(elevate.headers.contains("cache-control"));
  // The upload route takes up to 512 MiB: the routing layer lets 3 MiB through.
  EXPECT_EQ(send(*phone_, {"POST", "/api/upload", {}, three_mib}).status, 501u);
  EXPECT_EQ(send(*phone_, {"POST", "/api/elevate", {}, std::string(2 * 1024 * 1024, 'x')}).status,
            501u);
}

TEST_F(Routers, WebSocketRoutesRejectPlainRequests) {
  auto response = send(*phone_, {"GET", "/ws/terminal"});
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Connection header did not include 'upgrade'");
  // HEAD gets past the route table because the route is a GET route, and is then refused by the
  // WebSocket check. That is why this 405 has a text body while the table's own 405 has none.
  auto head = send(*phone_, {"HEAD", "/ws/screen"});
  EXPECT_EQ(head.status, 405u);
  EXPECT_EQ(head.body, "Request method must be `GET`");
}

TEST_F(Routers, PhoneRouterCompressesForClientsThatAcceptGzip) {
  http::Headers gzip;
  gzip.add("Accept-Encoding", "gzip");
  auto compressed = send(*phone_, {"GET", "/health", gzip});
  EXPECT_EQ(compressed.headers.get("content-encoding"), "gzip");
  EXPECT_EQ(compressed.headers.get("vary"), "accept-encoding");
  EXPECT_EQ(compressed.headers.get("cache-control"), "no-store");
  auto plain = send(*phone_, {"GET", "/health"});
  EXPECT_FALSE(plain.headers.contains("content-encoding"));
  // Vary is there on the uncompressed answer too: a cache has to know that the body depends on
  // Accept-Encoding whichever form it stored.
  EXPECT_EQ(plain.headers.get("vary"), "accept-encoding");
}

TEST_F(Routers, LoopbackRouterAnswersOnlyLocalHostNames) {
  struct Case {
    // Nothing means that no Host header is sent at all, which is a different case from a Host with
    // an empty value.
    std::optional<std::string> host;
    bool passes;
  };
  for (const auto& c :
       {Case{"127.0.0.1:8779", true}, Case{"127.0.0.1", true}, Case{"localhost", true},
        Case{"localhost:8779", true}, Case{"[::1]:8779", true}, Case{"Localhost", false},
        Case{"[::1]", false}, Case{"10.0.0.5:8779", false}, Case{"", false},
        Case{std::nullopt, false}, Case{"localhost\x01", false}}) {
    // The path has no route, so a 404 shows that the guard let the request through and a 403 that
    // the guard answered it.
    auto response =
        send(*local_, {"GET", "/local/unknown", c.host ? host(*c.host) : http::Headers{}});
    if (c.passes) {
      EXPECT_EQ(response.status, 404u) << c.host.value_or("(none)");
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(response.status, 403u) << c.host.value_or("(none)");
      EXPECT_EQ(response.body, R"({"error":"loopback only"})");
    }
  }
  // The guard comes before the routing layer's own answers.
  EXPECT_EQ(send(*local_, {"GET", "/local/claude", host("evil")}).status, 403u);
  auto wrong_method = send(*local_, {"GET", "/local/claude", host("localhost")});
  EXPECT_EQ(wrong_method.status, 405u);
  // HEAD is not listed here, since it comes only with a GET route.
  EXPECT_EQ(wrong_method.headers.get("allow"), "POST");
}

}  // namespace
}  // namespace tavlod::server
