// A paired phone reaches the real Tavlo app through the real daemon: both programs run from the
// build's bundle with one home folder, so the app gets the daemon's access code by running the
// daemon's `access-code` sub-command, as it does on a Mac.

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <regex>
#include <tuple>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/harness.h"
#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/phone/phone_key.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using phone::HeaderList;
using phone::HttpReply;
using phone::HttpsClient;
using phone::PhoneKey;

constexpr uint16_t kPhonePort = 8777;
constexpr uint16_t kLoopbackPort = 8779;
constexpr uint16_t kLocalApiPort = 8781;
constexpr uint16_t kTerminalPort = 8782;

constexpr const char* kNotAnswering =
    R"({"error":"Tavlo on the Mac isn't answering. Open it from Applications."})";

std::string pin_in(const std::string& log) {
  std::smatch match;
  std::regex pin("TLS certificate pin ([0-9a-f]{64})\n");
  return std::regex_search(log, match, pin) ? match[1].str() : "";
}

// One Mac with both programs running: the daemon, and the app with its local API and its stream
// and terminal servers. `env` goes to both (a DISPLAY, for one).
class RealMac {
 public:
  explicit RealMac(EnvChanges env = {}) : env_(std::move(env)) {
    env_["HOME"] = home_.path();
    // No outside tools: the app finds no launchctl to load an agent with.
    env_["TAVLO_TOOLS_DIR"] = tools_.path();
    fs::create_directories(fs::path(home_.path()) / "Library/Logs");
    access_code_ = access_code_of(home_.path());

    daemon_ = std::make_unique<Daemon>(home_.path(), env_);
    EnvChanges app_env = env_;
    app_env["QT_QPA_PLATFORM"] = "offscreen";
    app_ = std::make_unique<Process>(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo",
                                     std::vector<std::string>{}, app_env);
  }
  ~RealMac() { quit_app(); }

  // Waits for the daemon's listeners and the app's local API and terminal server.
  ::testing::AssertionResult ready() {
    if (!daemon_->wait_ready(kPhonePort) || !wait_for_port(kLoopbackPort)) {
      return ::testing::AssertionFailure() << "the daemon did not start:\n"
                                           << daemon_->process().out() << daemon_->process().err();
    }
    pin_ = pin_in(daemon_->process().out());
    if (!wait_for_port(kLocalApiPort) || !wait_for_port(kTerminalPort)) {
      return ::testing::AssertionFailure() << "the app did not start:\n" << app_->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Ends the app the way a logout does; its exit status.
  std::optional<int> quit_app() {
    if (!app_) return std::nullopt;
    ::kill(app_->pid(), SIGTERM);
    auto status = app_->wait_exit(10s);
    app_.reset();
    return status;
  }

  std::unique_ptr<HttpsClient> phone() {
    HttpsClient::TlsOptions options;
    options.pin = pin_;
    auto client = HttpsClient::connect_tls(kPhonePort, options);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }

  // What the app calls on the daemon's loopback router, with the access code.
  HttpReply local(const std::string& method, const std::string& target,
                  const std::string& body = "") {
    auto loopback = HttpsClient::connect_plain(kLoopbackPort);
    if (!loopback) return {};
    auto reply = (*loopback)->request(
        method, target, {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", access_code_}}, body);
    return reply ? *reply : HttpReply{};
  }

  const std::string& home() const { return home_.path(); }
  const std::string& access_code() const { return access_code_; }
  Process& app() { return *app_; }

 private:
  TempDir home_;
  TempDir tools_;
  EnvChanges env_;
  std::string access_code_;
  std::string pin_;
  std::unique_ptr<Daemon> daemon_;
  // Declared after the daemon, so it quits first and says goodbye to a daemon still listening.
  std::unique_ptr<Process> app_;
};

// A phone paired by the QR code's invite, holding its bearer token.
struct PairedPhone {
  PhoneKey key;
  std::string device_id;
  std::string token;
  std::string elevation;

  HeaderList headers() const {
    HeaderList list{{"authorization", "Bearer " + token}};
    if (!elevation.empty()) list.push_back({"x-elevation", elevation});
    return list;
  }
};

PairedPhone pair(RealMac& mac, HttpsClient& phone) {
  PairedPhone paired;
  auto invite = mac.local("POST", "/local/pair/invite");
  EXPECT_EQ(invite.status, 200u) << invite.body;
  std::smatch secret;
  std::string url = json::parse(invite.body, nullptr, false).value("url", "");
  EXPECT_TRUE(std::regex_search(url, secret, std::regex("&s=([A-Za-z0-9_-]+)"))) << url;
  json finish = {{"proof", phone::invite_proof(secret[1].str(), paired.key.public_point())},
                 {"seKey", paired.key.public_key_base64()},
                 {"phoneId", "phone-1"},
                 {"name", "Anna"},
                 {"kind", "iphone"}};
  auto reply = phone.request("POST", "/api/pair/finish", {{"content-type", "application/json"}},
                             finish.dump());
  EXPECT_TRUE(reply && reply->status == 200u) << (reply ? reply->body : reply.error().message);
  if (!reply) return paired;
  json device = json::parse(reply->body, nullptr, false);
  paired.device_id = device.value("deviceId", "");
  paired.token = device.value("token", "");
  return paired;
}

// Pairs and opens an elevation grant with the phone key's signature.
PairedPhone pair_elevated(RealMac& mac, HttpsClient& phone) {
  PairedPhone paired = pair(mac, phone);
  int64_t ts = int64_t(std::time(nullptr));
  json body = {{"ts", ts},
               {"signature", paired.key.sign_base64(phone::elevation_challenge(paired.device_id, ts))}};
  auto reply = phone.request("POST", "/api/elevate",
                             {{"authorization", "Bearer " + paired.token},
                              {"content-type", "application/json"}},
                             body.dump());
  EXPECT_TRUE(reply && reply->status == 200u) << (reply ? reply->body : reply.error().message);
  if (reply) paired.elevation = json::parse(reply->body, nullptr, false).value("elevation", "");
  return paired;
}

TEST(PhoneToApp, UnroutedRequestsReachTheAppOnlyWithAValidToken) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PairedPhone paired = pair(mac, *phone);
  ASSERT_FALSE(paired.token.empty());

  // The app answers: it took the daemon's access code, found no route and said so itself.
  for (const auto& [method, target, body] :
       {std::tuple{"GET", "/api/nothing-here", ""},
        std::tuple{"POST", "/api/nothing-here?x=1&q=a%20b", R"({"all":true})"}}) {
    HeaderList headers = paired.headers();
    if (*body) headers.push_back({"content-type", "application/json"});
    auto reply = phone->request(method, target, headers, body);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, 404u) << target;
    EXPECT_EQ(reply->body, R"({"error":"not found"})") << target;
    EXPECT_EQ(reply->header("x-served-by"), "Tavlo") << target;
    EXPECT_EQ(reply->header("content-type"), "application/json") << target;
  }

  // Refused by the daemon before anything goes to the app.
  struct Refused {
    const char* target;
    HeaderList headers;
    unsigned status;
    const char* body;
  };
  for (const Refused& refused : {
           Refused{"/api/nothing-here", {}, 401, R"({"error":"not paired"})"},
           Refused{"/api/nothing-here", {{"authorization", "Bearer not-a-token"}}, 401,
                   R"({"error":"not paired"})"},
           // The app's routes for the daemon alone are never forwarded.
           Refused{"/internal/capabilities", paired.headers(), 404, R"({"error":"not found"})"},
       }) {
    auto reply = phone->request("GET", refused.target, refused.headers);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->status, refused.status) << refused.target;
    EXPECT_EQ(reply->body, refused.body) << refused.target;
    EXPECT_EQ(reply->header("x-served-by"), std::nullopt) << refused.target;
    EXPECT_EQ(reply->header("cache-control"), "no-store") << refused.target;
  }

  // Once the app has quit, the phone hears that it isn't answering.
  EXPECT_EQ(mac.quit_app(), 0);
  auto reply = phone->request("GET", "/api/nothing-here", paired.headers());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->status, 502u);
  EXPECT_EQ(reply->body, kNotAnswering);
}

}  // namespace
}  // namespace tavlo::e2e
