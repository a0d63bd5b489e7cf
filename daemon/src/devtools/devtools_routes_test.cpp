/*
 * Sends requests through a real http::Router filled by add_routes, while FakeTools stands in for
 * docker and brew with scripted answers and a record of the argument lines. A test scripts the
 * tools, sends requests through the fixture's helper, compares status and JSON body, and then
 * often compares the recorded commands. That last comparison shows which requests were refused
 * before a tool ran and in what order the handlers ran their commands.
 */
#include "daemon/src/devtools/devtools_routes.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/testing/run_to_end.h"
#include "daemon/src/devtools/overview.h"
#include "daemon/src/devtools/testing/fake_tools.h"
#include "daemon/src/http/testing/whole_body.h"

namespace tavlod::devtools {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using testing::FakeTools;

using http::testing::WholeBody;

struct Answer {
  unsigned status = 0;
  json body;
};

class DevtoolsRoutes : public ::testing::Test {
 protected:
  DevtoolsRoutes() {
    // The settings store is null because only the keepAwake action dereferences it, and no test
    // here sends that action. A test that does must pass a real store.
    add_routes(router_, {std::make_shared<app_link::AppLink>(), nullptr,
                         std::make_shared<DevOverviewCache>(), [] { return json::object(); }});
  }

  // Runs one request through the router to its end. Splitting the target fills both path and
  // query, which dev_logs needs for its id. Parsing without exceptions turns a response that is
  // not JSON into a discarded value, so the caller's comparison fails instead of the test ending
  // in a throw.
  Answer call(const std::string& method, const std::string& target, std::string body = "") {
    http::Request request;
    request.method = method;
    request.target = target;
    http::split_target(target, request.path, request.query);
    request.body_stream = std::make_shared<WholeBody>(std::move(body));
    auto response = tavlod::testing::run_to_end(router_.handle(request));
    return {response.status, json::parse(response.body, nullptr, false)};
  }

  static json error(const char* message) { return {{"error", message}}; }

  // GoogleTest builds a new fixture for each test, so the scripted answers and recorded calls
  // start afresh, and the exact call lists below hold only that test's commands.
  FakeTools tools_{{"docker", "brew"}};
  http::Router router_;
};

TEST_F(DevtoolsRoutes, ContainerActionsRunDockerOnlyForAKnownActionAndAPlainId) {
  // A successful action answers with the container list taken afterwards, so "ps" is scripted
  // although the request is a start.
  tools_.answer("docker", "ps", R"({"ID":"a1","Names":"web","State":"running"})");
  auto started = call("POST", "/api/dev/container", R"({"id":"web_1.x-y","action":"start"})");
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.body["containers"][0]["state"], "running");

  // Docker failing is the Mac's failure; a container it does not know, the phone's mistake.
  struct Failure {
    const char* stderr_text;
    unsigned status;
    const char* error;
  };
  // The message is the last line of the trimmed stderr: "busy" followed by two line ends still
  // gives that line, and white space alone gives the fallback. Only the text "No such container"
  // turns the 500 into a 404.
  for (const auto& failure : std::vector<Failure>{
           {"Error response from daemon: busy\n\n", 500, "Error response from daemon: busy"},
           {"  \n", 500, "docker failed"},
           {"Error response from daemon: No such container: web\n", 404,
            "Error response from daemon: No such container: web"},
       }) {
    tools_.answer("docker", "restart", "", 1, failure.stderr_text);
    auto failed = call("POST", "/api/dev/container", R"({"id":"web","action":"restart"})");
    EXPECT_EQ(failed.status, failure.status) << failure.stderr_text;
    EXPECT_EQ(failed.body, error(failure.error)) << failure.stderr_text;
  }

  // Actions compare exactly, so "Stop" fails. Ids fail on a leading "-" or on a character such as
  // "/" or a blank. A numeric id, a missing one and an unreadable body all read as empty text.
  for (const char* body : {R"({"id":"web","action":"kill"})", R"({"id":"web","action":"Stop"})",
                           R"({"id":"--help","action":"start"})", R"({"id":"-d","action":"stop"})",
                           R"({"id":"a/b","action":"start"})", R"({"id":"a b","action":"start"})",
                           R"({"id":7,"action":"start"})", R"({"action":"start"})", "not json"}) {
    auto refused = call("POST", "/api/dev/container", body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(refused.body, error("unknown container or action")) << body;
  }
  // The id always follows "--", so docker never reads it as an option.
  EXPECT_EQ(tools_.calls("docker"),
            (std::vector<std::string>{"start -- web_1.x-y", "ps -a --format {{json .}}",
                                      "restart -- web", "restart -- web", "restart -- web"}));
}

TEST_F(DevtoolsRoutes, LogsAreMergedOrRefused) {
  // The stderr line is a second older than the stdout line, so it must come first in the merged
  // text.
  tools_.answer("docker", "logs", "2026-01-01T10:00:02Z out\n", 0, "2026-01-01T10:00:01Z err\n");
  auto logs = call("GET", "/api/dev/logs?id=web");
  EXPECT_EQ(logs.status, 200u);
  EXPECT_EQ(logs.body, json({{"logs", "2026-01-01T10:00:01Z err\n2026-01-01T10:00:02Z out\n"}}));

  // A missing id reads as empty, and 129 characters are one more than the 128 allowed. "a%2Fb" and
  // "a+b" hold a character outside the allowed set whether decoded or not.
  for (const std::string& target : std::vector<std::string>{
           "/api/dev/logs", "/api/dev/logs?id=" + std::string(129, 'a'),
           std::string("/api/dev/logs?id=a%2Fb"), std::string("/api/dev/logs?id=a+b"),
           std::string("/api/dev/logs?id=-f")}) {
    EXPECT_EQ(call("GET", target).body, error("unknown container")) << target;
  }
  tools_.answer("docker", "logs", "", 1, "No such container: nope");
  auto missing = call("GET", "/api/dev/logs?id=nope");
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, error("couldn't read the logs"));
  EXPECT_EQ(tools_.calls("docker"),
            (std::vector<std::string>{"logs --tail 300 --timestamps -- web",
                                      "logs --tail 300 --timestamps -- nope"}));
}

TEST_F(DevtoolsRoutes, BrewActionsAreForListedServicesOnly) {
  tools_.answer("brew", "services-list", R"([{"name":"redis","status":"started"}])");
  auto restarted = call("POST", "/api/dev/brew/service", R"({"name":"redis","action":"restart"})");
  EXPECT_EQ(restarted.status, 200u);
  EXPECT_EQ(restarted.body["services"][0]["name"], "redis");

  // "postgresql@16" is a well-formed name, so it passes the first check and is refused only
  // because the list lacks it. "-redis" fails on its form, before brew is asked for the list.
  EXPECT_EQ(
      call("POST", "/api/dev/brew/service", R"({"name":"postgresql@16","action":"start"})").body,
      error("that isn't a Homebrew service"));
  EXPECT_EQ(call("POST", "/api/dev/brew/service", R"({"name":"-redis","action":"start"})").body,
            error("unknown service or action"));
  // This failure is printed on stdout with stderr empty. The handler joins both before taking the
  // last line, so the message is still found.
  tools_.answer("brew", "services-stop", "Stopping `redis`...\nError: Failure while executing\n", 1,
                "");
  auto failed = call("POST", "/api/dev/brew/service", R"({"name":"redis","action":"stop"})");
  EXPECT_EQ(failed.status, 400u);
  EXPECT_EQ(failed.body, error("Error: Failure while executing"));
  // The restart takes the list before and after acting, the unlisted service costs one list, and
  // the failed stop ends without a second list.
  EXPECT_EQ(tools_.calls("brew"),
            (std::vector<std::string>{"services list --json", "services restart redis",
                                      "services list --json", "services list --json",
                                      "services list --json", "services stop redis"}));
}

TEST_F(DevtoolsRoutes, AStopIsRefusedForAnythingTheServerListDoesNotShow) {
  // 4294967297 is 2^32 + 1, whose low 32 bits would name process 1, and 9223372036854775808 is one
  // more than a signed 64-bit integer holds. A plain 1 is a valid id but no dev server.
  for (const char* body :
       {R"({"pid":0})", R"({"pid":-1})", R"({"pid":1.5})", R"({"pid":"1"})", R"({"pid":1})",
        R"({"pid":4294967297})", R"({"pid":9223372036854775808})", "{}"}) {
    auto refused = call("POST", "/api/dev/server/stop", body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(refused.body, error("that isn't a running dev server")) << body;
  }
}

TEST_F(DevtoolsRoutes, MacActionsOtherThanKeepAwakeAndLockAreRefused) {
  for (const char* body : {"", R"({"action":"sleep"})", R"({"action":true})"}) {
    auto refused = call("POST", "/api/mac", body);
    EXPECT_EQ(refused.status, 400u) << body;
    EXPECT_EQ(refused.body, error("unknown action")) << body;
  }
}

// Stands outside the fixture, which installs a fake brew. The name and action are valid, so the
// request passes the form check and reaches the search for the executable.
TEST(DevtoolsRoutesWithoutBrew, ABrewActionSaysHomebrewIsMissing) {
  FakeTools tools({});
  http::Router router;
  add_routes(router, {std::make_shared<app_link::AppLink>(), nullptr,
                      std::make_shared<DevOverviewCache>(), [] { return json::object(); }});
  http::Request request;
  request.method = "POST";
  request.path = request.target = "/api/dev/brew/service";
  request.body_stream = std::make_shared<WholeBody>(R"({"name":"redis","action":"start"})");
  auto response = tavlod::testing::run_to_end(router.handle(request));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(json::parse(response.body), json({{"error", "Homebrew isn't installed"}}));
}

}  // namespace
}  // namespace tavlod::devtools
