// The developer tools through the running daemon: a real dev server started in a project under
// the home folder is listed and stopped, and containers are acted on and read through a fake
// docker. Paired phones come from a server.json and saved elevation grants written before the
// start.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/devtools/testing/fake_tools.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using phone::HeaderList;
using testing::Daemon;

constexpr const char* kToken = "bearer-token-of-the-developer-phone";
constexpr const char* kElevation = "elevation-of-the-developer-phone";
// The dev server's port: this test has the network namespace to itself.
constexpr int kServerPort = 5173;

class DevtoolsMac : public ::testing::Test {
 protected:
  void SetUp() override {
    int64_t now = int64_t(unix_now());
    write_paired_phones(home(), {{"0000000000d1", kToken, true, now, "", 0, "", ""}});
    write_elevation_grants(home(), {{kElevation, "0000000000d1", now + 3600, now}});
    daemon_ = std::make_unique<Daemon>(home());
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().err();
    auto client = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    ASSERT_TRUE(client) << client.error().message;
    phone_ = std::move(*client);
  }

  // A request as the paired phone, elevated for POST.
  std::pair<int, json> call(const std::string& method, const std::string& target,
                            const std::string& body = "") {
    HeaderList headers{{"authorization", std::string("Bearer ") + kToken}};
    if (method == "POST") headers.emplace_back("x-elevation", kElevation);
    auto reply = phone_->request(method, target, headers, body);
    if (!reply) return {0, json()};
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }

  const std::string& home() const { return home_.path(); }

  tavlod::devtools::testing::FakeTools tools_{{"docker"}};
  testing::TempDir home_;
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<phone::HttpsClient> phone_;
};

TEST_F(DevtoolsMac, ARealDevServerIsListedWithItsProjectAndStopped) {
  fs::create_directories(fs::path(home()) / "code/shop/web");
  fs::create_directories(fs::path(home()) / "code/shop/.git");
  testing::Process server(
      "/bin/sh",
      {"-c",
       "cd \"$HOME/code/shop/web\" && exec /usr/bin/python3 -m http.server --bind 127.0.0.1 " +
           std::to_string(kServerPort)},
      {{"HOME", home()}});
  ASSERT_TRUE(testing::wait_for_port(kServerPort)) << server.err();

  json listed;
  ASSERT_TRUE(testing::eventually([&] {
    auto [status, body] = call("GET", "/api/dev/servers");
    listed = body;
    return status == 200 && body["servers"].size() == 1;
  })) << listed.dump();
  const json& row = listed["servers"][0];
  EXPECT_EQ(row["pid"], server.pid());
  EXPECT_TRUE(row["command"].get<std::string>().starts_with("python3")) << row.dump();
  EXPECT_EQ(row["port"], kServerPort);
  EXPECT_EQ(row["project"], "shop");
  EXPECT_EQ(row["folder"], "~/code/shop/web");
  EXPECT_EQ(row["url"], "http://localhost:" + std::to_string(kServerPort));

  // An id beyond the platform's is no listed server, whatever its low 32 bits say.
  auto [refused_status, refused] =
      call("POST", "/api/dev/server/stop", json{{"pid", (int64_t(1) << 32) + server.pid()}}.dump());
  EXPECT_EQ(refused_status, 400);
  EXPECT_EQ(refused, json({{"error", "that isn't a running dev server"}}));
  EXPECT_FALSE(server.wait_exit(std::chrono::milliseconds(0)));

  auto [status, after] = call("POST", "/api/dev/server/stop", json{{"pid", server.pid()}}.dump());
  EXPECT_EQ(status, 200);
  EXPECT_EQ(after, json::parse(R"({"servers":[]})"));
  EXPECT_EQ(server.wait_exit(), 128 + SIGTERM);
  EXPECT_NE(daemon_->process().out().find("stopped dev server pid " + std::to_string(server.pid())),
            std::string::npos);
}

TEST_F(DevtoolsMac, ContainersAreActedOnAndTheirLogsReadThroughFakeDocker) {
  tools_.answer("docker", "ps",
                R"({"ID":"c0ffee","Names":"shop-db","State":"running"})"
                "\n");
  tools_.answer("docker", "logs", "2026-01-01T10:00:03Z ready\n", 0,
                "2026-01-01T10:00:01Z starting\n");

  auto [listed_status, listed] = call("GET", "/api/dev/containers");
  EXPECT_EQ(listed_status, 200);
  EXPECT_EQ(listed["containers"][0]["name"], "shop-db");

  auto [restarted_status, restarted] =
      call("POST", "/api/dev/container", R"({"id":"c0ffee","action":"restart"})");
  EXPECT_EQ(restarted_status, 200);
  EXPECT_EQ(restarted, listed);

  auto [logs_status, logs] = call("GET", "/api/dev/logs?id=c0ffee");
  EXPECT_EQ(logs_status, 200);
  EXPECT_EQ(logs["logs"], "2026-01-01T10:00:01Z starting\n2026-01-01T10:00:03Z ready\n");

  // A container Docker does not know is the phone's mistake; Docker failing is the Mac's.
  tools_.answer("docker", "start", "", 1, "Error: No such container: gone\n");
  auto [failed_status, failed] =
      call("POST", "/api/dev/container", R"({"id":"gone","action":"start"})");
  EXPECT_EQ(failed_status, 404);
  EXPECT_EQ(failed, json({{"error", "Error: No such container: gone"}}));

  // Without elevation an action never reaches docker.
  auto refused = phone_->request("POST", "/api/dev/container",
                                 {{"authorization", std::string("Bearer ") + kToken}},
                                 R"({"id":"c0ffee","action":"stop"})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(tools_.calls("docker"),
            (std::vector<std::string>{"ps -a --format {{json .}}", "restart -- c0ffee",
                                      "ps -a --format {{json .}}",
                                      "logs --tail 300 --timestamps -- c0ffee", "start -- gone"}));

  auto [overview_status, overview] = call("GET", "/api/dev");
  EXPECT_EQ(overview_status, 200);
  EXPECT_EQ(overview["docker"]["running"], true);
  EXPECT_EQ(overview["brew"], nullptr);
}

}  // namespace
}  // namespace tavlo::e2e
