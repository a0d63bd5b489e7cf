#pragma once

// One Mac with both real programs running from the build's bundle with one home folder: the
// daemon, and the app with its local API and its stream and terminal servers. The app gets the
// daemon's access code by running the daemon's `access-code` sub-command, as it does on a Mac.
// A phone pairs with it by the QR code's invite and may open an elevation grant.

#include <signal.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/paired_home.h"
#include "tests/phone/https_client.h"
#include "tests/phone/phone_key.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {

inline constexpr const char* kNotAnswering =
    R"({"error":"Tavlo on the Mac isn't answering. Open it from Applications."})";

// One Mac with both programs running: the daemon, and the app with its local API and its stream
// and terminal servers. `env` goes to both (a DISPLAY, for one; a QT_QPA_PLATFORM for the app).
// `prepareHome`, when given, is handed the home folder before either program starts.
class RealMac {
 public:
  explicit RealMac(testing::EnvChanges env = {},
                   const std::function<void(const std::string&)>& prepareHome = {})
      : env_(std::move(env)) {
    env_["HOME"] = home_.path();
    // No outside tools unless the test brings its own, and the test runs the daemon itself:
    // nothing in the app starts or keeps one.
    env_.emplace("TAVLO_TOOLS_DIR", tools_.path());
    env_["TAVLO_LAUNCHD"] = "none";
    std::filesystem::create_directories(std::filesystem::path(home_.path()) / "Library/Logs");
    if (prepareHome) prepareHome(home_.path());
    access_code_ = access_code_of(home_.path());

    daemon_ = std::make_unique<testing::Daemon>(home_.path(), env_);
    testing::EnvChanges app_env = env_;
    // Offscreen unless the test runs the app on its own X server.
    if (!app_env.count("QT_QPA_PLATFORM")) app_env["QT_QPA_PLATFORM"] = "offscreen";
    app_ = std::make_unique<testing::Process>(std::string(TAVLO_BUNDLE_BIN) + "/Tavlo",
                                              std::vector<std::string>{}, app_env);
  }
  ~RealMac() { quit_app(); }

  // Waits for the daemon's listeners and the app's local API and terminal server.
  ::testing::AssertionResult ready() {
    if (!daemon_->wait_ready(loopback::kDefaultPhonePort) ||
        !testing::wait_for_port(loopback::kDaemonPort)) {
      return ::testing::AssertionFailure() << "the daemon did not start:\n"
                                           << daemon_->process().out() << daemon_->process().err();
    }
    pin_ = testing::pin_in(daemon_->process().out());
    if (!testing::wait_for_port(loopback::kLocalApiPort) ||
        !testing::wait_for_port(loopback::kTerminalPort)) {
      return ::testing::AssertionFailure() << "the app did not start:\n" << app_->err();
    }
    return ::testing::AssertionSuccess();
  }

  // Ends the app the way a logout does; its exit status.
  std::optional<int> quit_app() {
    if (!app_) return std::nullopt;
    ::kill(app_->pid(), SIGTERM);
    auto status = app_->wait_exit(std::chrono::seconds(10));
    app_.reset();
    return status;
  }

  std::unique_ptr<phone::HttpsClient> phone() {
    phone::HttpsClient::TlsOptions options;
    options.pin = pin_;
    auto client = phone::HttpsClient::connect_tls(loopback::kDefaultPhonePort, options);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }

  // What the app calls on the daemon's loopback router, with the access code.
  phone::HttpReply local(const std::string& method, const std::string& target,
                         const std::string& body = "") {
    auto loopback = phone::HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!loopback) return {};
    auto reply =
        (*loopback)->request(method, target,
                             {{"Host", "127.0.0.1:" + std::to_string(loopback::kDaemonPort)},
                              {std::string(tavlo::loopback::kAccessCodeHeader), access_code_}},
                             body);
    return reply ? *reply : phone::HttpReply{};
  }

  const std::string& home() const { return home_.path(); }
  const std::string& access_code() const { return access_code_; }
  // The daemon's certificate pin, known once ready() has passed.
  const std::string& pin() const { return pin_; }
  testing::Process& app() { return *app_; }

 private:
  testing::TempDir home_;
  testing::TempDir tools_;
  testing::EnvChanges env_;
  std::string access_code_;
  std::string pin_;
  std::unique_ptr<testing::Daemon> daemon_;
  // Declared after the daemon, so it quits first and says goodbye to a daemon still listening.
  std::unique_ptr<testing::Process> app_;
};

// A phone paired by the QR code's invite, holding its bearer token. `Mac` is anything that calls
// the daemon's loopback router with the access code (`local`), whoever started the programs.
struct PairedPhone {
  phone::PhoneKey key;
  std::string device_id;
  std::string token;
  std::string elevation;

  phone::HeaderList headers() const {
    phone::HeaderList list{{"authorization", "Bearer " + token}};
    if (!elevation.empty()) list.push_back({"x-elevation", elevation});
    return list;
  }
};

template <class Mac>
PairedPhone pair(Mac& mac, phone::HttpsClient& phone) {
  PairedPhone paired;
  auto invite = mac.local("POST", "/local/pair/invite");
  EXPECT_EQ(invite.status, 200u) << invite.body;
  std::smatch secret;
  std::string url = nlohmann::json::parse(invite.body, nullptr, false).value("url", "");
  EXPECT_TRUE(std::regex_search(url, secret, std::regex("&s=([A-Za-z0-9_-]+)"))) << url;
  nlohmann::json finish = {
      {"proof", phone::invite_proof(secret[1].str(), paired.key.public_point())},
      {"seKey", paired.key.public_key_base64()},
      {"phoneId", "phone-1"},
      {"name", "Anna"},
      {"kind", "iphone"}};
  auto reply = phone.request("POST", "/api/pair/finish", {{"content-type", "application/json"}},
                             finish.dump());
  EXPECT_TRUE(reply && reply->status == 200u) << (reply ? reply->body : reply.error().message);
  if (!reply) return paired;
  nlohmann::json device = nlohmann::json::parse(reply->body, nullptr, false);
  paired.device_id = device.value("deviceId", "");
  paired.token = device.value("token", "");
  return paired;
}

// Pairs and opens an elevation grant with the phone key's signature.
template <class Mac>
PairedPhone pair_elevated(Mac& mac, phone::HttpsClient& phone) {
  PairedPhone paired = pair(mac, phone);
  int64_t ts = int64_t(std::time(nullptr));
  nlohmann::json body = {
      {"ts", ts},
      {"signature", paired.key.sign_base64(phone::elevation_challenge(paired.device_id, ts))}};
  auto reply = phone.request(
      "POST", "/api/elevate",
      {{"authorization", "Bearer " + paired.token}, {"content-type", "application/json"}},
      body.dump());
  EXPECT_TRUE(reply && reply->status == 200u) << (reply ? reply->body : reply.error().message);
  if (reply)
    paired.elevation = nlohmann::json::parse(reply->body, nullptr, false).value("elevation", "");
  return paired;
}

// Pairs, opens an elevation grant and turns Terminal & Files on for the phone, as the user does
// in the menu.
inline PairedPhone pair_for_terminal_and_files(RealMac& mac, phone::HttpsClient& phone) {
  PairedPhone paired = pair_elevated(mac, phone);
  auto shell = mac.local("POST", "/local/device-shell",
                         nlohmann::json{{"id", paired.device_id}, {"on", true}}.dump());
  EXPECT_EQ(shell.status, 200u) << shell.body;
  return paired;
}

}  // namespace tavlo::e2e
