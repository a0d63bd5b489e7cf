/*
 * Sends requests through a router with the guards of auth.h in front and compares status and body,
 * so the refusal that comes back shows which guard spoke first. The phone fixture keeps three
 * paired devices in a settings store and moves time by a manual clock; its routes answer with the
 * caller's id, so a 200 also tells which device the middleware recognised. The loopback fixture
 * puts the Host and access code guards before a single route and can be rebuilt for another code.
 * Tables of cases run in order against one fixture, so what one request changes is seen by the
 * next.
 */
#include "daemon/src/security/auth.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "common/clock.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/security/security.h"
#include "platform/power/power.h"
#include "tests/support/temp_home.h"

namespace tavlod::security {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The refusals are spelled out as whole JSON bodies, so a change to the wording or the shape a
// phone receives fails the tests that compare with them.
constexpr const char* kTerminalFilesOff =
    R"({"error":"Terminal & Files are off for this device. Turn them on for it in the Tavlo menu on the Mac."})";
constexpr const char* kElevationRequired = R"({"error":"elevation required"})";
constexpr const char* kNotPaired = R"({"error":"not paired"})";
constexpr const char* kPaused = R"({"error":"Remote access is paused on the Mac."})";

// Tokens of the fixture's devices, and the files grant that all of them hold.
constexpr const char* kOn = "token-of-a-phone-with-the-switch-unset";
constexpr const char* kOff = "token-of-a-phone-with-the-switch-off";
constexpr const char* kStale = "token-of-a-phone-whose-files-grant-ends-now";
constexpr const char* kGrant = "files-grant-of-every-fixture-phone";

struct Reply {
  unsigned status = 0;
  std::string body;
};

// Runs one request through `router` to its end. The path is passed on as sent, with its
// percent-escapes, because decoding it is part of what the middleware has to do.
Reply handle(const http::Router& router, std::string method, std::string target,
             http::Headers headers) {
  http::Request request;
  request.method = std::move(method);
  // Copied, not moved: `split_target` still reads `target` on the next line.
  request.target = target;
  http::split_target(target, request.path, request.query);
  request.headers = std::move(headers);
  http::Response response = testing::run_to_end(router.handle(request));
  return {response.status, response.body};
}

// Requests run through a router shaped like the phone router: a few routes and a fallback, each
// answering 200 with the caller's device id ("-" without a caller), behind authenticate_phone.
class AuthenticatePhone : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock has to be installed before `now_` is read, and `now_` set before `device` is
    // called, since the expiry and last-seen times are counted from it.
    tavlo::Clock::set_for_testing(&clock_);
    now_ = int64_t(tavlo::unix_now());

    state::Settings settings;
    // The switch is unset for "on", which counts as on because only a stored false refuses. The
    // grant of "stale" ends at `now_` itself and is already dead, since the middleware asks for an
    // expiry later than now.
    settings.paired = {device("on", kOn, std::nullopt, now_ + 100),
                       device("off", kOff, false, now_ + 100), device("stale", kStale, true, now_)};
    settings_ = std::make_shared<state::SettingsStore>(settings, *power_);

    http::Handler answer = [](http::Request& request) -> asio::awaitable<http::Response> {
      const auto* caller = request.extensions.get<Caller>();
      http::Response response;
      response.body = caller ? caller->device.id : "-";
      co_return response;
    };
    // Targets in the tests that have no entry here, such as /api/clipboard, get the same answer
    // from the fallback. So the guards are also tested on paths that have no route of their own.
    for (auto [method, path] :
         std::initializer_list<std::pair<const char*, const char*>>{{"GET", "/health"},
                                                                    {"GET", "/api/hello"},
                                                                    {"GET", "/api/status"},
                                                                    {"GET", "/api/process"},
                                                                    {"POST", "/api/process"},
                                                                    {"GET", "/api/devices"},
                                                                    {"DELETE", "/api/devices/{id}"},
                                                                    {"GET", "/ws/terminal"},
                                                                    {"GET", "/api/fs/get"},
                                                                    {"POST", "/api/fs/grant"},
                                                                    {"PUT", "/api/fs/put"},
                                                                    {"GET", "/api/files/get"}}) {
      router_.route(method, path, answer);
    }
    router_.fallback(answer);
    // The lambda reads `paused_` anew for each request, so a test can pause and resume after the
    // router is built.
    router_.layer(authenticate_phone(settings_, elevations_, [this] { return paused_; }));
  }

  // The installed clock is a member of the fixture, so the global pointer to it has to be cleared
  // before the fixture is destroyed.
  void TearDown() override { tavlo::Clock::set_for_testing(nullptr); }

  // A paired device as the store keeps it: the token and the files grant go in as hashes, while
  // requests carry the plain text. Last-seen starts ten seconds back, so a rewrite falls due 51
  // seconds after `now_`.
  state::PairedDevice device(std::string id, std::string token, std::optional<bool> shell,
                             int64_t grant_expires) {
    state::PairedDevice device;
    device.id = std::move(id);
    device.token_hash = security::token_hash(token);
    device.shell = shell;
    device.files_grant = security::token_hash(kGrant);
    device.files_grant_expires = grant_expires;
    device.last_seen = now_ - 10;
    return device;
  }

  Reply send(std::string method, std::string target, http::Headers headers = {}) {
    return handle(router_, std::move(method), std::move(target), std::move(headers));
  }

  // Headers of a phone that presents `token`. Without `files_grant` the x-files-grant header is
  // left out; a grant that is given is sent as it is, even when it is empty.
  static http::Headers bearer(std::string token, std::optional<std::string> files_grant = {}) {
    http::Headers headers;
    headers.add("authorization", "Bearer " + token);
    if (files_grant) headers.add("x-files-grant", *files_grant);
    return headers;
  }

  // The device as the store holds it now, which can differ from the `Caller` copy that a handler
  // saw. An unknown id gives a default-constructed device.
  state::PairedDevice stored(std::string_view id) const {
    for (auto& device : state::settings_snapshot(*settings_).paired) {
      if (device.id == id) return device;
    }
    return {};
  }

  tavlo::testing::TempHome home_{false};
  tavlo::ManualClock clock_;
  int64_t now_ = 0;
  // Declared before `settings_`, whose store is constructed with it, so that it is destroyed after
  // that member.
  std::unique_ptr<platform::power::PowerAssertions> power_ = platform::power::create_stand_in();
  std::shared_ptr<state::SettingsStore> settings_;
  std::shared_ptr<Elevations> elevations_ = std::make_shared<Elevations>();
  // Its middleware holds shared ownership of the store and the elevations, and its pause lambda
  // holds `this`, so the router must not outlive the fixture.
  http::Router router_;
  bool paused_ = false;
};

struct Case {
  const char* method;
  const char* target;
  http::Headers headers;
  unsigned status;
  std::string body;
};

// `send` is passed in because the fixture's own `send` is protected and out of reach for a free
// function. The cases run in order and share the fixture's state; the target printed on failure
// tells which row it was.
void expect_cases(const std::vector<Case>& cases, auto&& send) {
  for (const auto& c : cases) {
    Reply reply = send(c.method, c.target, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.target;
  }
}

TEST_F(AuthenticatePhone, NeedsAPairedDevicesBearerTokenExceptOnTheOpenPaths) {
  // Sends an Authorization value exactly as written, for the malformed ones that `bearer` cannot
  // build.
  auto with = [](std::string value) {
    http::Headers headers;
    headers.add("Authorization", std::move(value));
    return headers;
  };
  // The open paths are compared as sent, so a trailing slash or an escaped letter already makes
  // /api/hello need a token, while on the open path itself even an unknown token is not looked at.
  // "Bearer " is seven bytes, and a value no longer than that holds no token. A second blank
  // before the token or one after it becomes part of the token, whose hash then matches no device.
  // The byte 0x80 makes the whole header count as absent.
  expect_cases(
      {
          {"GET", "/health", {}, 200, "-"},
          {"GET", "/api/hello", bearer("unknown"), 200, "-"},
          {"GET", "/api/hello?x=1", {}, 200, "-"},
          {"GET", "/api/hello/", {}, 401, kNotPaired},
          {"GET", "/api/%68ello", {}, 401, kNotPaired},
          {"GET", "/api/status", {}, 401, kNotPaired},
          {"GET", "/api/nothing-here", {}, 401, kNotPaired},
          // The scheme's case does not matter; the blank after it and the token do.
          {"GET", "/api/status", with(std::string("bearer ") + kOn), 200, "on"},
          {"GET", "/api/status", with(std::string("BEARER ") + kOn), 200, "on"},
          {"GET", "/api/status", with(std::string("bearer") + kOn), 401, kNotPaired},
          {"GET", "/api/status", with("bearer "), 401, kNotPaired},
          {"GET", "/api/status", with(std::string("Basic ") + kOn), 401, kNotPaired},
          {"GET", "/api/status", with("Bearer "), 401, kNotPaired},
          {"GET", "/api/status", with(std::string("Bearer  ") + kOn), 401, kNotPaired},
          {"GET", "/api/status", with(std::string("Bearer ") + kOn + " "), 401, kNotPaired},
          {"GET", "/api/status", with(std::string("Bearer ") + kOn + "\x80"), 401, kNotPaired},
          {"GET", "/api/status", bearer("unknown"), 401, kNotPaired},
          {"GET", "/api/status", with(std::string("Bearer ") + kOn), 200, "on"},
          {"GET", "/api/status/", bearer(kOff), 200, "off"},
      },
      [&](auto... args) { return send(args...); });
}

// The rows probe the edges of the rule table. /api/apps/quit is an exact rule, so /api/apps/quit/x
// is free; the rule for /api/windows/ is a prefix with its slash, so /api/windows is free. HEAD is
// judged as GET, and a query is no part of the path. A files grant needs a path that begins with
// /api/fs/, so it does not open /api/fs or /api/files, and all that begins with /api/fs/grant is
// left out.
TEST_F(AuthenticatePhone, SensitiveRoutesNeedElevationOrOnFileTransfersALiveFilesGrant) {
  // No elevation grant is live, so every sensitive request is refused.
  expect_cases(
      {
          {"POST", "/api/process", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/process", bearer(kOn), 200, "on"},
          {"POST", "/api/apps/quit", bearer(kOn), 403, kElevationRequired},
          {"POST", "/api/apps/quit/x", bearer(kOn), 200, "on"},
          {"GET", "/api/clipboard", bearer(kOn), 403, kElevationRequired},
          {"HEAD", "/api/clipboard", bearer(kOn), 403, kElevationRequired},
          {"POST", "/api/clipboard", bearer(kOn), 200, "on"},
          {"DELETE", "/api/devices/abc", bearer(kOn), 403, kElevationRequired},
          {"DELETE", "/api/devices/", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/devices", bearer(kOn), 200, "on"},
          {"POST", "/api/windows/close", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/windows", bearer(kOn), 200, "on"},
          {"PUT", "/api/screen/stream", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/notifications?since=3", bearer(kOn), 403, kElevationRequired},
          // The files grant stands in for elevation under /api/fs/ alone, not on the grant
          // routes, and only while it lasts.
          {"GET", "/api/fs/get?path=%2Fa", bearer(kOn, kGrant), 200, "on"},
          {"GET", "/api/fs/get", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/fs/get", bearer(kOn, "another grant"), 403, kElevationRequired},
          {"GET", "/api/fs/get", bearer(kOn, ""), 403, kElevationRequired},
          {"GET", "/api/fs/get", bearer(kStale, kGrant), 403, kElevationRequired},
          {"POST", "/api/fs/grant", bearer(kOn, kGrant), 403, kElevationRequired},
          {"POST", "/api/fs/grant/revoke", bearer(kOn, kGrant), 403, kElevationRequired},
          {"GET", "/api/files/get", bearer(kOn, kGrant), 403, kElevationRequired},
          {"GET", "/api/fs", bearer(kOn, kGrant), 403, kElevationRequired},
      },
      [&](auto... args) { return send(args...); });
}

TEST_F(AuthenticatePhone, ALiveElevationGrantOpensSensitiveRoutesOfItsDeviceOnly) {
  const std::string on_grant = "elevation-of-on", off_grant = "elevation-of-off";
  // Sixty seconds left: a sliding use extends it, another use does not.
  ASSERT_TRUE(keychain_set(kElevationsAccount,
                           format_elevations({{token_hash(on_grant), {"on", now_ + 60, now_}},
                                              {token_hash(off_grant), {"off", now_ + 60, now_}}})));
  // Has to follow the keychain write above, since it reads the grants from that entry.
  elevations_->load();
  // Takes token and grant separately, so that one phone can present the grant of another.
  auto elevated = [](const char* token, const std::string& grant) {
    http::Headers headers = bearer(token);
    headers.add("x-elevation", grant);
    return headers;
  };
  // The grants are keyed by the hash of their text, so the plain grant is hashed again to find its
  // entry.
  auto expires = [&](const std::string& grant) {
    return elevations_->grants()[token_hash(grant)].expires_at;
  };
  auto send_case = [&](auto... args) { return send(args...); };
  expect_cases(
      {
          {"POST", "/api/process", elevated(kOn, on_grant), 200, "on"},
          {"HEAD", "/api/%63lipboard", elevated(kOn, on_grant), 200, "on"},
          {"POST", "/api/process", elevated(kOn, off_grant), 403, kElevationRequired},
          {"POST", "/api/process", elevated(kOn, on_grant + " "), 403, kElevationRequired},
      },
      send_case);
  // The successful uses so far were on /api/process and /api/clipboard, which are not among the
  // sliding prefixes, so the expiry is where it was set.
  EXPECT_EQ(expires(on_grant), now_ + 60) << "only streaming and file paths slide";

  expect_cases(
      {
          {"GET", "/ws/terminal", elevated(kOn, on_grant), 200, "on"},
          {"GET", "/ws/terminal", elevated(kOff, off_grant), 403, kTerminalFilesOff},
          {"GET", "/api/terminal/sessions", elevated(kOff, off_grant), 403, kTerminalFilesOff},
      },
      send_case);
  // The clock still stands at `now_`, so the use on /ws/terminal alone moved the expiry from 60 to
  // 120 seconds ahead. The phone with the switch off got past elevation with its own grant and was
  // stopped by the switch after it, as the body in its two rows shows.
  EXPECT_EQ(expires(on_grant), now_ + 120);

  clock_.advance(120s);
  // The clock now stands exactly on the extended expiry, and the grant is refused: its last valid
  // second is the one before.
  EXPECT_EQ(send("POST", "/api/process", elevated(kOn, on_grant)).status, 403u);
}

// A phone with the switch off is told so only when elevation or a files grant has let it through.
// Without either, the same phone hears that elevation is required, so the body shows which check
// came first.
TEST_F(AuthenticatePhone, TerminalAndFilesSwitchIsJudgedAfterElevation) {
  expect_cases(
      {
          {"GET", "/api/fs/get", bearer(kOff, kGrant), 403, kTerminalFilesOff},
          {"PUT", "/api/fs/put", bearer(kOff, kGrant), 403, kTerminalFilesOff},
          {"GET", "/api/fs/get", bearer(kOn, kGrant), 200, "on"},
          {"GET", "/ws/terminal", bearer(kOff), 403, kElevationRequired},
          {"GET", "/api/terminal/sessions", bearer(kOff), 403, kElevationRequired},
      },
      [&](auto... args) { return send(args...); });
}

// The pause sits between the token and elevation. An unknown token still gets 401, and a phone
// without any grant gets 423 where it would otherwise get 403. Deleting a device is not covered by
// the pause, so that row falls through to the elevation rule.
TEST_F(AuthenticatePhone, WhilePausedRefusesWhatThePauseCoversOnceTheTokenIsKnown) {
  paused_ = true;
  auto send_case = [&](auto... args) { return send(args...); };
  expect_cases(
      {
          // Refused before elevation and the files grant are judged, in the decoded form too.
          {"GET", "/api/fs/get?path=%2Fa", bearer(kOn, kGrant), 423, kPaused},
          {"PUT", "/api/fs/put", bearer(kOff, kGrant), 423, kPaused},
          {"GET", "/api/%66s/get", bearer(kOn, kGrant), 423, kPaused},
          {"GET", "/api/clipboard", bearer(kOn), 423, kPaused},
          {"POST", "/api/mac", bearer(kOn), 423, kPaused},
          {"GET", "/api/process", bearer(kOn), 423, kPaused},
          {"GET", "/ws/terminal", bearer(kOn), 423, kPaused},
          // The token still comes first, and the open paths stay open.
          {"GET", "/api/fs/get", bearer("unknown", kGrant), 401, kNotPaired},
          {"GET", "/health", {}, 200, "-"},
          {"GET", "/api/hello", {}, 200, "-"},
          // What the pause leaves answered keeps its other rules.
          {"GET", "/api/status", bearer(kOn), 200, "on"},
          {"GET", "/api/devices", bearer(kOn), 200, "on"},
          {"DELETE", "/api/devices/abc", bearer(kOn), 403, kElevationRequired},
      },
      send_case);
  // A refused request changes nothing: no last-seen write.
  clock_.advance(61s);
  EXPECT_EQ(send("GET", "/api/fs/get", bearer(kOn, kGrant)).status, 423u);
  // Last-seen was 71 seconds old at that request, past the 61 that make a rewrite due, so the
  // unchanged value shows that the pause answers before the write.
  EXPECT_EQ(stored("on").last_seen, now_ - 10);

  paused_ = false;
  // 61 of the files grant's 100 seconds have passed, so it is still live and the pause was all
  // that stood in the way.
  expect_cases({{"GET", "/api/fs/get?path=%2Fa", bearer(kOn, kGrant), 200, "on"}}, send_case);
}

// An escape can neither hide a sensitive path nor spoil a permitted one. %2F decodes to a slash,
// so /api/devices%2Fabc matches the prefix /api/devices/. /%61pi/fs/get is /api/fs/get and is
// opened by the files grant, while /api/fs/%67rant is /api/fs/grant and is not.
TEST_F(AuthenticatePhone, PercentEscapedPathsAreJudgedByTheirDecodedForm) {
  expect_cases(
      {
          {"GET", "/api/%63lipboard", bearer(kOn), 403, kElevationRequired},
          {"HEAD", "/api/clip%62oard", bearer(kOn), 403, kElevationRequired},
          {"POST", "/api/%70rocess", bearer(kOn), 403, kElevationRequired},
          {"POST", "/api/windows%2Fclose", bearer(kOn), 403, kElevationRequired},
          {"GET", "/ws/%74erminal", bearer(kOn), 403, kElevationRequired},
          {"DELETE", "/api/devices%2Fabc", bearer(kOn), 403, kElevationRequired},
          {"GET", "/api/f%73/get", bearer(kOff, kGrant), 403, kTerminalFilesOff},
          {"GET", "/%61pi/fs/get", bearer(kOn, kGrant), 200, "on"},
          {"POST", "/api/fs/%67rant", bearer(kOn, kGrant), 403, kElevationRequired},
          {"GET", "/api/%66iles/get", bearer(kOn, kGrant), 403, kElevationRequired},
      },
      [&](auto... args) { return send(args...); });
}

TEST_F(AuthenticatePhone, RefusesTargetsThatTheAppCouldReadDifferently) {
  const std::string invalid = R"({"error":"invalid path"})";
  std::vector<Case> cases;
  // Each target breaks one of the conditions of `is_judgeable_target`. %2F between slashes makes
  // empty segments once decoded, %ff is not UTF-8, %4 and %zz are not complete escapes, and a lone
  // % is refused in the query as well. The last one begins with an open path and is still refused,
  // because the target is judged before the open paths are compared.
  for (const char* target : {"/api/../api/clipboard",
                             "/api/./clipboard",
                             "/api/%2e%2e/api/clipboard",
                             "/api/%2E",
                             "/api/..",
                             "//api/clipboard",
                             "/api//clipboard",
                             "/api/%2F/clipboard",
                             "/api/a%00b",
                             "/api/a%5Cb",
                             "/api/a\\b",
                             "http://mac/api/clipboard",
                             "*",
                             "/api/clipboard#x",
                             "/api/clip board",
                             "/api/%zz",
                             "/api/%4",
                             "/api/%ff",
                             "/api/status?q=%",
                             "/api/\xc3\xa5",
                             "/health/../api/clipboard"}) {
    // The token is a good one, so the 400 can only come from the target.
    cases.push_back({"GET", target, bearer(kOn), 400, invalid});
  }
  // The root passes: after the leading slash one empty segment is left, and an empty segment is
  // refused only when another slash follows it.
  cases.push_back({"GET", "/", bearer(kOn), 200, "on"});
  // Only the part before the question mark is checked for segments, so the dots and slashes in the
  // query do no harm.
  cases.push_back({"GET", "/api/a%20b/c?x=%2F..%2F&y=a+b", bearer(kOn), 200, "on"});
  // The same two bytes sent raw are refused above; as escapes they are URL characters and decode
  // to valid UTF-8.
  cases.push_back({"GET", "/api/%C3%A5", bearer(kOn), 200, "on"});
  expect_cases(cases, [&](auto... args) { return send(args...); });
}

TEST_F(AuthenticatePhone, LastSeenIsRewrittenOnceSixtyOneSecondsHavePassed) {
  EXPECT_EQ(send("GET", "/api/status", bearer(kOn)).status, 200u);
  // A rewrite needs a last-seen of at most now - 61. Here that bound is `now_` - 61, and the
  // stored `now_` - 10 is later.
  EXPECT_EQ(stored("on").last_seen, now_ - 10);
  EXPECT_FALSE(fs::exists(state::settings_path())) << "nothing to write within 61 seconds";

  clock_.advance(50s);  // 60 seconds since
  EXPECT_EQ(send("GET", "/api/status", bearer(kOn)).status, 200u);
  // One second short: the bound is now `now_` - 11.
  EXPECT_EQ(stored("on").last_seen, now_ - 10);

  // A refused request changes nothing.
  clock_.advance(1s);  // 61 seconds since
  EXPECT_EQ(send("POST", "/api/process", bearer(kOn)).status, 403u);
  // The bound has reached `now_` - 10, so a write is due, but the missing elevation ends the
  // request before it.
  EXPECT_EQ(stored("on").last_seen, now_ - 10);

  // The handler sees the device as it stood before this request.
  http::Router router;
  int64_t seen_by_handler = 0;
  router.route("GET", "/api/windows",
               [&](http::Request& request) -> asio::awaitable<http::Response> {
                 // The pointer can be used without a check because /api/windows is not an open
                 // path, so a handler behind the middleware finds a `Caller`.
                 seen_by_handler = request.extensions.get<Caller>()->device.last_seen;
                 co_return http::Response{};
               });
  // No pause function is given here; the middleware tests for that and treats remote access as not
  // paused.
  router.layer(authenticate_phone(settings_, elevations_));
  handle(router, "GET", "/api/windows", bearer(kOn));
  // The write comes before the handler runs, yet the handler gets the copy made when the token was
  // looked up. The store already holds the new time, `now_` + 51.
  EXPECT_EQ(seen_by_handler, now_ - 10);
  EXPECT_EQ(stored("on").last_seen, now_ + 51);
  EXPECT_TRUE(fs::exists(state::settings_path()));
}

class LoopbackRouter : public ::testing::Test {
 protected:
  void SetUp() override { build("the-access-code"); }

  // The loopback router's guards in front of one route, for a daemon whose code is `access_code`.
  void build(std::string access_code) {
    // Starts from an empty router, so that a second call does not stack new guards on top of the
    // old ones.
    router_ = http::Router();
    router_.route("GET", "/local/status", [](http::Request&) -> asio::awaitable<http::Response> {
      http::Response response;
      response.body = "status";
      co_return response;
    });
    router_.layer(require_access_code(std::move(access_code)));
    // Added last and therefore run first: a wrong Host is refused before the access code is looked
    // at.
    router_.layer(loopback_only);
  }

  Reply send(std::string target, http::Headers headers) {
    return handle(router_, "GET", std::move(target), std::move(headers));
  }

  http::Router router_;
};

TEST_F(LoopbackRouter, HostMustNameThisMachine) {
  const std::string loopback_only_body = R"({"error":"loopback only"})";
  struct HostCase {
    std::optional<std::string> host;
    bool passes;
  };
  // The names are matched in exact case, and a port, when there is a colon, has one to five
  // digits: 87790 passes although it is above 65535, 877900 does not. Text after the port or after
  // the name makes it another host. The byte 0x7F is not visible ASCII, so that Host counts as
  // absent.
  for (const auto& c : std::vector<HostCase>{{"127.0.0.1:8779", true},
                                             {"127.0.0.1", true},
                                             {"localhost", true},
                                             {"localhost:8779", true},
                                             {"[::1]:8779", true},
                                             {"[::1]", true},
                                             {"Localhost", false},
                                             {"127.0.0.1:8779@evil.com", false},
                                             {"localhost:8779.evil.com", false},
                                             {"127.0.0.1:", false},
                                             {"127.0.0.1:87790", true},
                                             {"127.0.0.1:877900", false},
                                             {"127.0.0.1:8779:8779", false},
                                             {"localhost:-1", false},
                                             {"[::1]8779", false},
                                             {"10.0.0.5:8779", false},
                                             {"127.0.0.1.evil.example:8779", false},
                                             {"", false},
                                             {"localhost\x7f:8779", false},
                                             {std::nullopt, false}}) {
    http::Headers headers;
    if (c.host) headers.add("host", *c.host);
    // Each request carries the right code, so a 403 can only be due to the Host.
    headers.add("x-access-code", "the-access-code");
    Reply reply = send("/local/status", headers);
    EXPECT_EQ(reply.status, c.passes ? 200u : 403u) << c.host.value_or("(none)");
    EXPECT_EQ(reply.body, c.passes ? "status" : loopback_only_body) << c.host.value_or("(none)");
  }
}

TEST_F(LoopbackRouter, EveryRequestNeedsTheAccessCodeAndNoOrigin) {
  const std::string forbidden = R"({"error":"forbidden"})";
  auto headers = [](std::optional<std::string> code, std::optional<std::string> origin = {}) {
    http::Headers headers;
    headers.add("host", "127.0.0.1:8779");
    if (code) headers.add("X-Access-Code", *code);
    if (origin) headers.add("origin", *origin);
    return headers;
  };
  EXPECT_EQ(send("/local/status", headers("the-access-code")).body, "status");
  // With the right code the router's own 404 comes through. The refused requests below get 403 for
  // this same path, so they do not learn whether a route exists.
  EXPECT_EQ(send("/local/unknown", headers("the-access-code")).status, 404u);
  // The code has to match byte for byte: one character less, one more or another case is refused.
  // An Origin is refused for being there at all, whatever it says, even beside the right code.
  for (const auto& refused :
       {headers(std::nullopt), headers(""), headers("the-access-cod"), headers("the-access-codeX"),
        headers("THE-ACCESS-CODE"), headers("the-access-code", "http://localhost:3000"),
        headers("the-access-code", "null")}) {
    Reply reply = send("/local/status", refused);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, forbidden);
    EXPECT_EQ(send("/local/unknown", refused).status, 403u);
  }

  // Two codes are refused, even when both are right, and so are two Hosts.
  http::Headers twice = headers("the-access-code");
  // Header names are compared without regard to case, so this is a second field of the same name
  // as the X-Access-Code already there.
  twice.add("x-access-code", "the-access-code");
  EXPECT_EQ(send("/local/status", twice).body, forbidden);
  http::Headers two_hosts = headers("the-access-code");
  two_hosts.add("host", "127.0.0.1:8779");
  EXPECT_EQ(send("/local/status", two_hosts).body, R"({"error":"loopback only"})");

  // A Host naming another machine is told so before the code is looked at.
  http::Headers elsewhere;
  // No access code is added, so if the code were judged first the body would say "forbidden".
  elsewhere.add("host", "mac.example:8779");
  EXPECT_EQ(send("/local/status", elsewhere).body, R"({"error":"loopback only"})");

  // Without a code of its own the daemon lets no one in.
  build("");
  EXPECT_EQ(send("/local/status", headers("")).status, 403u);
}

}  // namespace
}  // namespace tavlod::security
