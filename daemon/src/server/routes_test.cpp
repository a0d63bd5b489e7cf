// What the routers answer by themselves: the route tables, 405, HEAD, trailing slashes, body
// limits, WebSocket rejections, compression and the loopback guard.

#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/live/live.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/security/security.h"
#include "daemon/src/server/server.h"
#include "daemon/src/state/settings_store.h"
#include "platform/power/power.h"
#include "tests/support/docs.h"

namespace tavlod::server {
namespace {

namespace asio = boost::asio;

// Delivers a request body in one piece: the first read hands over the whole text and each later
// one an empty string, so a handler that reads in a loop does not get the text twice.
class OneBody : public http::BodyStream {
 public:
  explicit OneBody(std::string body) : body_(std::move(body)) {}
  asio::awaitable<tavlo::Result<std::string>> read() override {
    co_return std::exchange(body_, "");
  }

 private:
  std::string body_;
};

// The defaults let a test write just a method and a target, which makes a request without any
// credential.
struct Sent {
  std::string method;
  std::string target;
  http::Headers headers = {};
  std::string body = {};
};

// Takes a request through the whole router, layers included, without a socket. The coroutine is
// run to its end before this returns, so the local request outlives every use of it.
http::Response send(const http::Router& router, Sent sent) {
  http::Request request;
  request.method = sent.method;
  request.target = sent.target;
  http::split_target(request.target, request.path, request.query);
  request.headers = sent.headers;
  // A body declares its true length, so a limit can be judged from the header as well as from the
  // bytes read; an empty body declares none.
  if (!sent.body.empty()) request.headers.add("content-length", std::to_string(sent.body.size()));
  request.body_stream = std::make_shared<OneBody>(sent.body);
  // The connection claims it can be upgraded, so a WebSocket route's refusal comes from the
  // request's own method or headers.
  request.can_upgrade = true;
  return testing::run_to_end(router.handle(request));
}

// The fixture puts only the hash of this token in the settings, while phone() sends the token
// itself, as a paired device would.
constexpr const char* kToken = "token-of-the-paired-phone";
constexpr const char* kAccessCode = "the-access-code";

// A phone request from the paired device, with extra headers.
Sent phone(std::string method, std::string target, std::string body = {}) {
  http::Headers headers;
  headers.add("authorization", std::string("Bearer ") + kToken);
  return Sent{std::move(method), std::move(target), std::move(headers), std::move(body)};
}

// An app request to the loopback router, naming `host_name` (nothing: no Host header).
Sent app(std::string method, std::string target, std::optional<std::string> host_name) {
  http::Headers headers;
  // An empty string still sends a Host header, with no value, so a test can tell an empty name
  // from a missing one.
  if (host_name) headers.add("Host", *host_name);
  // The right code is sent each time, so a refusal in the host name test is due to the host alone.
  headers.add("X-Access-Code", kAccessCode);
  return Sent{std::move(method), std::move(target), std::move(headers)};
}

// Gives each test both routers, built as the daemon builds them, with one paired device and a
// known access code. The rest of the services stay as their default constructor leaves them.
class Routers : public ::testing::Test {
 protected:
  Routers() {
    state::PairedDevice device;
    device.id = "phone";
    device.token_hash = security::token_hash(kToken);
    device.shell = true;
    device.last_seen = int64_t(tavlo::unix_now());  // recent: nothing is written
    state::Settings settings;
    settings.paired = {device};
    // The access code and the settings must be in place before build_routers, which hands them to
    // the layers.
    services_->app->access_code = kAccessCode;
    services_->settings = std::make_shared<state::SettingsStore>(settings, *power_);
    // Needs `auto`: inside this class the name Routers means the fixture, not the pair of routers
    // that build_routers returns.
    auto routers = build_routers(services_);
    phone_ = routers.phone;
    local_ = routers.local;
  }

  // Declared first so that it is destroyed last, after the services holding the settings store
  // that was constructed with it.
  std::unique_ptr<platform::power::PowerAssertions> power_ = platform::power::create_stand_in();
  std::shared_ptr<Services> services_ = std::make_shared<Services>();
  std::shared_ptr<const http::Router> phone_;
  std::shared_ptr<const http::Router> local_;
};

// A route for GET also takes HEAD, so a path with only GET reports "GET,HEAD", while one with only
// DELETE reports just that. A null `allow` skips the checks on the header and the empty body.
TEST_F(Routers, PhoneRouterAnswersMethodsPathsAndFallback) {
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  for (auto c : {Case{"GET", "/health", 200, nullptr}, Case{"HEAD", "/health", 200, nullptr},
                 Case{"POST", "/api/status", 405, "GET,HEAD"},
                 Case{"PUT", "/api/process", 405, "GET,HEAD,POST"},
                 Case{"GET", "/api/devices/abc", 405, "DELETE"},
                 Case{"POST", "/ws/live", 405, "GET,HEAD"}}) {
    auto response = send(*phone_, phone(c.method, c.target));
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    if (c.allow) {
      EXPECT_EQ(response.headers.get("allow"), c.allow);
      EXPECT_EQ(response.body, "");
    }
  }
  // Authentication comes before routing: without a token even a wrong method is "not paired".
  EXPECT_EQ(send(*phone_, {"POST", "/api/status"}).status, 401u);
  // A path without a route goes to the fallback, which keeps "/internal" paths from the app.
  auto internal = send(*phone_, phone("GET", "/internal/capabilities"));
  // The JSON body shows that the fallback answered, since the router's own 404 has an empty body.
  EXPECT_EQ(internal.status, 404u);
  EXPECT_EQ(internal.body, R"({"error":"not found"})");
}

// docs/ is the phone developer's reference: every route the phone router serves and every live
// topic has its entry there, so a new one cannot land undocumented.
TEST_F(Routers, EveryPhoneRouteAndLiveTopicIsDocumented) {
  auto documented = tavlo::testing::documentedRoutes();
  auto routes = phone_->routes();
  // With an empty table the loop below would pass without checking anything.
  ASSERT_FALSE(routes.empty());
  for (const auto& route : routes)
    EXPECT_TRUE(documented.contains(route)) << route << " has no heading in docs/";
  // As with the routes, the check runs one way: a heading that matches no topic does not fail it.
  auto topics = tavlo::testing::documentedTopics();
  for (auto topic : live::topic_names())
    EXPECT_TRUE(topics.contains(std::string(topic))) << topic << " has no heading in docs/live.md";
}

// The large body is 3,145,728 bytes, above the 2,097,152 that /api/elevate accepts. The last
// request sends exactly 2,097,152 and must not get 413, so the limit itself is still allowed.
TEST_F(Routers, PhoneRouterLimitsWholeBodiesPerRoute) {
  std::string three_mib(3 * 1024 * 1024, 'x');
  auto elevate = send(*phone_, phone("POST", "/api/elevate", three_mib));
  EXPECT_EQ(elevate.status, 413u);
  EXPECT_EQ(elevate.body,
            R"({"error":"Failed to buffer the request body: length limit exceeded"})");
  // A refusal for size carries the JSON type and is kept out of caches, although the handler never
  // produced it.
  EXPECT_EQ(elevate.headers.get("content-type"), "application/json");
  EXPECT_EQ(elevate.headers.get("cache-control"), "no-store");
  // The upload route takes up to 512 MiB: the routing layer lets 3 MiB through.
  EXPECT_NE(send(*phone_, phone("POST", "/api/upload", three_mib)).status, 413u);
  // At the limit the body reaches the handler, which judges it itself.
  EXPECT_NE(send(*phone_, phone("POST", "/api/elevate", std::string(2 * 1024 * 1024, 'x'))).status,
            413u);
}

// Tries two shapes: 100,000 nested objects that are properly closed, refused for depth alone, and
// 200,000 opening brackets that are never closed. Both must get the same 400.
TEST_F(Routers, JsonBodiesNestedTooDeepNeverReachAHandler) {
  std::string objects;
  for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
  // The text comes to 5 × 100,000 + 1 + 100,000 = 600,001 bytes, well under the 2 MiB of
  // /api/elevate, so depth is judged there and not size.
  objects += "0" + std::string(100'000, '}');
  std::ostringstream log_lines;
  core::log::install_for_testing(&log_lines);
  for (const std::string& body : {objects, std::string(200'000, '[')}) {
    Sent local = app("POST", "/local/device-shell", "127.0.0.1:8779");
    local.body = body;
    // The two pairing routes are sent without a token and still answer 400 rather than 401,
    // because a phone has no credential until it is paired.
    for (const auto& [router, sent] :
         {std::pair{phone_.get(), Sent{"POST", "/api/pair/start", {}, body}},
          std::pair{phone_.get(), Sent{"POST", "/api/pair/finish", {}, body}},
          std::pair{phone_.get(), phone("POST", "/api/elevate", body)},
          std::pair{local_.get(), local}}) {
      auto response = send(*router, sent);
      EXPECT_EQ(response.status, 400u) << sent.target;
      EXPECT_EQ(response.body, R"({"error":"invalid JSON"})") << sent.target;
    }
  }
  // The log must let go of `log_lines` before that local stream is destroyed. The checks above are
  // EXPECT, not ASSERT, so a failed one still reaches this line.
  core::log::install_for_testing(nullptr);
  EXPECT_NE(log_lines.str().find("refused a JSON body nested deeper than 256 levels: POST "
                                 "/api/pair/start"),
            std::string::npos)
      << log_lines.str();
}

TEST_F(Routers, WebSocketRoutesRejectPlainRequests) {
  auto response = send(*phone_, phone("GET", "/ws/live"));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "Connection header did not include 'upgrade'");
  // HEAD gets as far as the route, as it does wherever GET is served, and is refused there. The
  // text tells this 405 from the router's own, whose body is empty.
  auto head = send(*phone_, phone("HEAD", "/ws/live"));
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
  // Vary is present on the uncompressed answer too, so a cache knows that the response depends on
  // Accept-Encoding whichever form it stored first.
  EXPECT_EQ(plain.headers.get("vary"), "accept-encoding");
}

TEST_F(Routers, LoopbackRouterAnswersOnlyLocalHostNames) {
  struct Case {
    std::optional<std::string> host;
    bool passes;
  };
  for (const auto& c :
       {Case{"127.0.0.1:8779", true}, Case{"127.0.0.1", true}, Case{"localhost", true},
        Case{"localhost:8779", true}, Case{"[::1]:8779", true}, Case{"Localhost", false},
        Case{"[::1]", true}, Case{"127.0.0.1:8779@evil.com", false}, Case{"10.0.0.5:8779", false},
        Case{"", false}, Case{std::nullopt, false}, Case{"localhost\x01", false}}) {
    auto response = send(*local_, app("GET", "/local/unknown", c.host));
    if (c.passes) {
      EXPECT_EQ(response.status, 404u) << c.host.value_or("(none)");
      EXPECT_EQ(response.body, "");
    } else {
      EXPECT_EQ(response.status, 403u) << c.host.value_or("(none)");
      EXPECT_EQ(response.body, R"({"error":"loopback only"})");
    }
  }
  // The guard comes before the routing layer's own answers.
  EXPECT_EQ(send(*local_, app("GET", "/local/claude", "evil")).status, 403u);
  auto wrong_method = send(*local_, app("GET", "/local/claude", "localhost"));
  EXPECT_EQ(wrong_method.status, 405u);
  // HEAD is absent here because it comes only with a GET route, and this path has just POST.
  EXPECT_EQ(wrong_method.headers.get("allow"), "POST");
}

}  // namespace
}  // namespace tavlod::server
