// The "Remote access" switch. Through both real programs: turned off in the running app (by its
// URL command, as the menu's switch sets the same setting), the phone can neither read a file nor
// lock the Mac, through the daemon or straight at the app, while it can still see that the Mac is
// there and paused. Through the real daemon and a stand-in app (turning the switch on again by a
// link asks the user at the Mac): a daemon that starts while the app's saved switch is off
// refuses from its first request, follows the app's hello both ways, and keeps the live channel
// open without the Mac's values.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/paired_home.h"
#include "tests/e2e/real_mac.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/phone/live_message.h"
#include "tests/phone/ws_client.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

using nlohmann::json;
using testing::eventually;

constexpr const char* kPaused = R"({"error":"Remote access is paused on the Mac."})";

TEST(RemotePauseOnRealMac, PausedTheMacRefusesFilesAndLockButStillSaysItIsThere) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair_for_terminal_and_files(mac, *phone);
  ASSERT_FALSE(paired.elevation.empty());

  const std::string note = mac.home() + "/note.txt";
  testing::writeText(note, "hello from the Mac");
  const std::string read_note = "/api/fs/get?path=" + note;
  auto send = [&](const std::string& method, const std::string& target,
                  const std::string& body = "") {
    auto reply = phone->request(method, target, paired.headers(), body);
    return reply ? *reply : phone::HttpReply{};
  };
  // The app says hello on its first refresh pass; the file is readable before the pause.
  ASSERT_TRUE(eventually([&] {
    return json::parse(send("GET", "/api/status").body, nullptr, false).value("macApp", false);
  }));
  ASSERT_EQ(send("GET", read_note).body, "hello from the Mac");

  // A second copy of the app hands its URL command to the running one and quits.
  auto command = [&](const std::string& url) {
    testing::Process copy(
        std::string(TAVLO_BUNDLE_BIN) + "/Tavlo", {url},
        {{"HOME", mac.home()}, {"QT_QPA_PLATFORM", "offscreen"}, {"TAVLO_LAUNCHD", "none"}});
    return copy.wait_exit(std::chrono::seconds(10));
  };
  ASSERT_EQ(command("tavlo://pause"), 0);
  ASSERT_TRUE(eventually([&] { return send("GET", read_note).status == 423u; }));
  EXPECT_EQ(send("GET", read_note).body, kPaused);
  auto lock = send("POST", "/api/mac", R"({"action":"lock"})");
  EXPECT_EQ(lock.status, 423u);
  EXPECT_EQ(lock.body, kPaused);
  EXPECT_EQ(send("GET", "/api/fs/list?path=" + mac.home()).status, 423u);
  // The daemon's own routes too, once it has the app's word, which comes at once.
  ASSERT_TRUE(eventually([&] { return send("GET", "/api/system").status == 423u; }));
  EXPECT_EQ(
      json::parse(mac.local("GET", "/local/status").body, nullptr, false).value("paused", false),
      true);

  auto health = phone->request("GET", "/health", {});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  auto status = send("GET", "/api/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_EQ(json::parse(status.body, nullptr, false).value("macApp", false), true) << status.body;
  auto capabilities = send("GET", "/api/capabilities");
  EXPECT_EQ(capabilities.status, 200u);
  EXPECT_EQ(json::parse(capabilities.body, nullptr, false).value("macApp", false), true);
  EXPECT_EQ(send("GET", "/api/devices").status, 200u);

  // The app refuses on its own too, whoever reaches its local API with the access code.
  auto local_api = phone::HttpsClient::connect_plain(loopback::kLocalApiPort);
  ASSERT_TRUE(local_api);
  auto direct =
      (*local_api)
          ->request("GET", read_note,
                    {{"Host", "127.0.0.1"},
                     {std::string(tavlo::loopback::kAccessCodeHeader), mac.access_code()}});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 423u);
  EXPECT_EQ(direct->body, kPaused);
}

// The app's preferences with the switch off, as the app saves them.
constexpr const char* kPausedPreferences =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n\t<key>paused</key>\n\t<true/>\n</dict>\n</plist>\n";

TEST(RemotePauseInTheDaemon, StartsFromTheSavedSwitchFollowsTheHelloAndQuietsTheLiveChannel) {
  constexpr const char* kToken = "phone-token-for-the-pause-tests";
  testing::TempDir home;
  write_paired_phones(home.path(), {{"a1b2c3d4e5f60718", kToken, true, 1700000000}});
  testing::writeText(home.path() + "/Library/Preferences/com.velmora.tavlo.mac.plist",
                     kPausedPreferences);
  testing::FakeApp app(access_code_of(home.path()));
  testing::FakeReply running;
  running.body = R"({"apps":[]})";
  app.route("GET", "/api/apps/running", running);
  testing::Daemon daemon(home.path());
  ASSERT_TRUE(daemon.wait_ready(loopback::kDefaultPhonePort));
  ASSERT_TRUE(testing::wait_for_port(loopback::kDaemonPort));

  auto get = [&](const std::string& target) {
    auto phone = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort);
    if (!phone) return phone::HttpReply{};
    auto reply =
        (*phone)->request("GET", target, {{"authorization", std::string("Bearer ") + kToken}});
    return reply ? *reply : phone::HttpReply{};
  };
  auto hello = [&](bool paused) {
    auto loopback = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    ASSERT_TRUE(loopback);
    auto reply = (*loopback)->request("POST", "/local/app/hello",
                                      {{"x-access-code", access_code_of(home.path())}},
                                      nlohmann::json{{"pid", 0}, {"paused", paused}}.dump());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"watching":false})");
  };

  // Refused before anything reaches the app.
  auto refused = get("/api/apps/running");
  EXPECT_EQ(refused.status, 423u);
  EXPECT_EQ(refused.body, kPaused);
  EXPECT_EQ(get("/api/processes").status, 423u);
  EXPECT_EQ(get("/api/status").status, 200u);
  for (const auto& request : app.requests()) EXPECT_NE(request.path, "/api/apps/running");

  // The live channel stays open: what the Mac offers comes, its figures do not, so the first
  // heartbeat (after four quiet seconds) comes before any "system", due every two.
  phone::WsClient::Options options;
  options.headers = {{"authorization", std::string("Bearer ") + kToken}};
  auto live = phone::WsClient::connect(loopback::kDefaultPhonePort, "/ws/live", options);
  ASSERT_TRUE(live);
  ASSERT_TRUE((*live)->send_text(R"({"subscribe":["capabilities","system"]})"));
  auto topic_of = [](const phone::WsClient::Message& message) {
    auto read = phone::read_live_message(message.data);
    return read ? read->topic : std::string("?");
  };
  auto first = (*live)->next(std::chrono::seconds(10));
  ASSERT_TRUE(first && first->binary);
  EXPECT_EQ(topic_of(*first), "capabilities");
  auto quiet = (*live)->next(std::chrono::seconds(10));
  ASSERT_TRUE(quiet);
  EXPECT_FALSE(quiet->binary) << topic_of(*quiet);
  EXPECT_EQ(quiet->data, "hb");

  hello(false);
  EXPECT_EQ(get("/api/apps/running").body, R"({"apps":[]})");
  std::optional<phone::WsClient::Message> next;
  do {
    next = (*live)->next(std::chrono::seconds(10));
    ASSERT_TRUE(next);
  } while (!next->binary || topic_of(*next) != "system");

  hello(true);
  EXPECT_EQ(get("/api/apps/running").status, 423u);
  EXPECT_EQ(nlohmann::json::parse(get("/api/status").body, nullptr, false).value("ok", false),
            true);
}

}  // namespace
}  // namespace tavlo::e2e
