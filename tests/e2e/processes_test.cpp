// The phone's process routes against the running daemon, run as an ordinary user (not the
// superuser the tests run as): a fake Example.app's programs of that user are listed, grouped,
// detailed and quit, while the first process, the superuser's processes and the protected names
// are refused.

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/support/example_app.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using phone::HeaderList;
using testing::Daemon;
using testing::ExampleApp;
using testing::kOtherUser;
using testing::TempDir;

// The same string is written into the daemon's home and sent by call() as the bearer token, so
// both uses have to match.
constexpr const char* kToken = "token-of-the-phone-that-quits-processes";
constexpr const char* kElevation = "elevation-of-the-phone-that-quits-processes";
constexpr const char* kPhoneId = "0000000000c1";

// Status stays 0 when no reply arrived, which no expected HTTP status equals, so a lost connection
// fails the caller's check.
struct Reply {
  unsigned status = 0;
  json body;
};

// Each test gets its own home, Example app, daemon and TLS connection. The order in SetUp matters:
// phone and grant are written, then ownership is handed over, and only then does the daemon start
// as that user.
class ProcessRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Changing file owners and starting programs under another user id both need the superuser;
    // the skip returns here, so the test body doesn't run either.
    if (::geteuid() != 0) GTEST_SKIP() << "running the daemon as another user needs the superuser";
    int64_t now = int64_t(unix_now());
    write_paired_phones(home_.path(), {{kPhoneId, kToken, true, now, "", 0, "", ""}});
    // The grant carries the same phone id as the pairing above, and its time lies 3600 past now,
    // well beyond the length of a test.
    write_elevation_grants(home_.path(), {{kElevation, kPhoneId, now + 3600, now}});
    // The files were just created by the superuser, so they are given to the daemon's user. lchown
    // changes a symbolic link itself instead of its target.
    for (const auto& entry : fs::recursive_directory_iterator(home_.path())) {
      ASSERT_EQ(::lchown(entry.path().c_str(), kOtherUser, kOtherUser), 0);
    }
    // The recursive iterator yields only what is inside the folder, so the home itself needs its
    // own call.
    ASSERT_EQ(::chown(home_.path().c_str(), kOtherUser, kOtherUser), 0);
    std::string id = std::to_string(kOtherUser);
    // setpriv switches the ids, drops supplementary groups and then executes tavlod in its own
    // place, keeping the pid. The quit test relies on that when it sends this process's pid as the
    // daemon's.
    daemon_ = std::make_unique<Daemon>(
        "/usr/bin/setpriv", home_.path(), testing::EnvChanges{{"HOME", home_.path()}},
        std::vector<std::string>{"--reuid=" + id, "--regid=" + id, "--clear-groups",
                                 testing::tavlod_path()});
    ASSERT_TRUE(daemon_->wait_ready(loopback::kDefaultPhonePort)) << daemon_->process().out();
    auto client = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    ASSERT_TRUE(client);
    phone_ = std::move(*client);
  }

  Reply call(const std::string& method, const std::string& target, bool elevated = false,
             const std::string& body = {}) {
    HeaderList headers{{"Authorization", std::string("Bearer ") + kToken}};
    if (elevated) headers.emplace_back("x-elevation", kElevation);
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    auto reply = phone_->request(method, target, headers, body);
    if (!reply) return {};
    // With exceptions turned off, a body that isn't JSON becomes a discarded value instead of
    // throwing out of the test.
    return {reply->status, json::parse(reply->body, nullptr, false)};
  }
  Reply quit(const std::string& body) { return call("POST", "/api/process", true, body); }

  // Returns null when the pid isn't listed; indexing that null by name gives null again, so the
  // caller's comparison fails without a crash.
  static json member(const json& list, pid_t pid) {
    for (const auto& entry : list) {
      if (entry["pid"] == pid) return entry;
    }
    return json();
  }

  TempDir home_;
  TempDir apps_;
  // Built from the path of apps_, so it must stay declared after it. Members are destroyed in
  // reverse, so the connection and the daemon go before the folders.
  ExampleApp example_{apps_.path()};
  std::unique_ptr<Daemon> daemon_;
  std::unique_ptr<phone::HttpsClient> phone_;
};

TEST_F(ProcessRoutes, ListGroupAndDetailTheUsersApp) {
  auto main = ExampleApp::start(example_.main_program(), kOtherUser);
  auto helper = ExampleApp::start(example_.helper_program(), kOtherUser);

  // The query decodes to " EXAMPLE " and still has to find Example, so surrounding spaces and
  // letter case must not matter.
  auto list = call("GET", "/api/processes?q=%20EXAMPLE%20");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(member(list.body["cpu"], main->pid())["name"], "Example");
  EXPECT_EQ(member(list.body["memory"], helper->pid())["owner"], "Example");
  // Tests running beside this one may have Example apps of their own; only ours are looked at.
  auto apps = call("GET", "/api/apps?q=example");
  ASSERT_EQ(apps.status, 200u);
  json group;
  for (const auto& entry : apps.body["memory"]) {
    // Matched by this test's own bundle path, since the name alone could pick another test's
    // group.
    if (entry["id"] == example_.bundle()) group = entry;
  }
  EXPECT_EQ(group["name"], "Example");
  EXPECT_EQ(group["kind"], "app");
  EXPECT_EQ(group["mainPid"], main->pid());
  // The main program and the helper form one group, so two processes are counted while mainPid
  // names only the first.
  EXPECT_EQ(group["count"], 2);
  EXPECT_EQ(group["mine"], true);

  // %2B decodes to a plus sign, so a pid such as "+123" is accepted as 123.
  auto detail = call("GET", "/api/process?pid=%2B" + std::to_string(helper->pid()));
  ASSERT_EQ(detail.status, 200u);
  EXPECT_EQ(detail.body["name"], "Example Helper");
  EXPECT_EQ(detail.body["user"], "nobody");
  EXPECT_EQ(detail.body["kind"], "helper");
  EXPECT_EQ(detail.body["bundleId"], ExampleApp::kIdentifier);
  EXPECT_EQ(detail.body["version"], ExampleApp::kVersion);

  // The empty entry sends no query at all; 4294967296 is 2^32, one more than 32 bits hold, and the
  // last has a trailing space.
  for (const char* pid : {"", "?pid=", "?pid=abc", "?pid=-1", "?pid=4294967296", "?pid=1%20"}) {
    auto refused = call("GET", std::string("/api/process") + pid);
    EXPECT_EQ(refused.status, 400u) << pid;
    EXPECT_EQ(refused.body["error"], "pid required") << pid;
  }
  // Linux pids stay below 4194304 (2^22), so this well-formed number can't belong to a running
  // process.
  auto gone = call("GET", "/api/process?pid=4194305");
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body["error"], "no such process");
}

TEST_F(ProcessRoutes, QuitAndForceQuitOnlyTheUsersOwn) {
  auto main = ExampleApp::start(example_.main_program(), kOtherUser);
  auto helper = ExampleApp::start(example_.helper_program(), kOtherUser);
  // A copy of sleep named like the daemon and run by the daemon's own user, so a refusal can only
  // come from its name, not its owner.
  std::string named = apps_.path() + "/tavlod";
  fs::copy_file("/bin/sleep", named);
  fs::permissions(named, fs::perms::all);
  auto daemon_named = ExampleApp::start(named, kOtherUser);
  // Started without a user id, so it keeps the superuser's, and the daemon must answer that it
  // isn't the user's process.
  auto superusers = ExampleApp::start("/bin/sleep");

  auto unelevated = call("POST", "/api/process", false, json{{"pid", main->pid()}}.dump());
  EXPECT_EQ(unelevated.status, 403u);
  EXPECT_EQ(unelevated.body["error"], "elevation required");

  struct Case {
    std::string body;
    unsigned status;
    const char* error;
  };
  // Malformed pids give 400, and so does 12.0, because JSON reads it as a floating-point number.
  // 4294967295 would turn into -1 in a signed 32-bit pid, which kill() takes as every process it
  // may signal, so it has to end as 404. Unlike in the GET query, a number past 32 bits is 404
  // here, not 400.
  for (const auto& c : std::vector<Case>{
           {"not json", 400, "pid required"},
           {R"({"pid": "12"})", 400, "pid required"},
           {R"({"pid": 12.0})", 400, "pid required"},
           {R"({"pid": -1})", 400, "pid required"},
           {R"({"signal": "force"})", 400, "pid required"},
           {R"({"pid": 1, "signal": "force"})", 403, "not your process"},
           {json{{"pid", superusers->pid()}}.dump(), 403, "not your process"},
           {json{{"pid", daemon_named->pid()}}.dump(), 403, "protected process"},
           // The daemon itself, inside the bundle, is named as the app.
           {json{{"pid", daemon_->process().pid()}}.dump(), 403, "protected process"},
           {R"({"pid": 4294967295, "signal": "force"})", 404, "no such process"},
           // Beyond the platform's ids: not the process its low 32 bits name.
           {json{{"pid", (int64_t(1) << 32) + main->pid()}, {"signal", "force"}}.dump(), 404,
            "no such process"},
       }) {
    auto refused = quit(c.body);
    EXPECT_EQ(refused.status, c.status) << c.body;
    EXPECT_EQ(refused.body["error"], c.error) << c.body;
  }
  // A zero wait only polls: a process that has ended would give a status, so this shows that no
  // refused request, the unelevated one included, stopped its target.
  for (auto* process : {daemon_named.get(), superusers.get(), main.get()}) {
    EXPECT_FALSE(process->wait_exit(std::chrono::milliseconds(0)));
  }

  // "hup" isn't passed on as a signal: the request succeeds and the process ends by SIGTERM, the
  // ordinary quit.
  auto quit_main = quit(json{{"pid", main->pid()}, {"signal", "hup"}}.dump());
  EXPECT_EQ(quit_main.status, 200u);
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ(quit_main.body, (json{{"ok", true}, {"name", "Example"}}));
  EXPECT_EQ(main->wait_exit(), 128 + SIGTERM);

  auto force_helper = quit(json{{"pid", helper->pid()}, {"signal", "force"}}.dump());
  EXPECT_EQ(force_helper.status, 200u);
  EXPECT_EQ(force_helper.body["name"], "Example Helper");
  // An end by signal is reported as 128 plus its number, so SIGKILL (9) gives 137, against 143 for
  // the SIGTERM (15) above.
  EXPECT_EQ(helper->wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(daemon_->process().wait_for_out("force quit Example Helper (pid "));
}

}  // namespace
}  // namespace tavlo::e2e
