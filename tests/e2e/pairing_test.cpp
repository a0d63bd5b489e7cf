// A phone meets the running daemon: hello, pairing by code (the code read from what the stand-in
// app was asked to show, the pairing allowed as the Mac's user does on the code's card) and by
// invite (the secret read from the QR link), elevation with a signed challenge, and the grant on an
// elevated route, also after a restart. A client that only sees the network pairs by code no more
// than it pairs by invite.

#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/paired_home.h"
#include "tests/fake_app/fake_app.h"
#include "tests/phone/https_client.h"
#include "tests/phone/phone_key.h"
#include "tests/support/files.h"
#include "tests/support/programs.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo::e2e {
namespace {

namespace fs = std::filesystem;
using testing::Daemon;
using testing::EnvChanges;
using testing::pin_in;
using testing::TempDir;
// Member order is part of every reply.
using json = nlohmann::ordered_json;
using phone::HeaderList;
using phone::HttpsClient;
using phone::PhoneKey;
using testing::FakeApp;
using testing::FakeRequest;

std::string keys_of(const json& object) {
  std::string keys;
  for (const auto& [key, value] : object.items()) keys += key + " ";
  return keys;
}

// The bodies of the requests the app got on `path`, as sent.
std::vector<std::string> app_bodies(const FakeApp& app, const std::string& path) {
  std::vector<std::string> bodies;
  for (const FakeRequest& request : app.requests()) {
    if (request.path == path) bodies.push_back(request.body);
  }
  return bodies;
}

// The code on the last pairing card the app was asked to show.
std::string shown_code(const FakeApp& app) {
  auto cards = app_bodies(app, "/internal/pair-code");
  if (cards.empty()) return "";
  return json::parse(cards.back(), nullptr, false).value("code", "");
}

// One Mac: a home folder with the daemon's access code made, the stand-in app answering the
// pairing card's calls and one elevated route, and the daemon serving.
class Mac {
 public:
  explicit Mac(EnvChanges env = {}, bool with_app = true) : env_(std::move(env)) {
    env_["HOME"] = home_.path();
    access_code_ = access_code_of(home_.path());
    if (with_app) {
      app_ = std::make_unique<FakeApp>(access_code_);
      auto answer = [](std::string body) {
        testing::FakeReply reply;
        reply.body = std::move(body);
        return reply;
      };
      app_->route("POST", "/internal/pair-code", answer(R"({"ok":true})"));
      app_->route("POST", "/internal/pair-done", answer(R"({"ok":true})"));
      app_->route("GET", "/api/clipboard", answer(R"({"text":"from the Mac"})"));
    }
  }

  uint16_t port() const {
    auto port = env_.find("TAVLOD_PORT");
    return port == env_.end() ? loopback::kDefaultPhonePort : uint16_t(std::stoi(*port->second));
  }
  void start() {
    daemon_.reset();
    daemon_ = std::make_unique<Daemon>(home_.path(), env_);
    ASSERT_TRUE(daemon_->wait_ready(port()))
        << daemon_->process().out() << daemon_->process().err();
    pin_ = pin_in(daemon_->process().out());
  }
  std::unique_ptr<HttpsClient> phone() {
    HttpsClient::TlsOptions options;
    options.pin = pin_;
    auto client = HttpsClient::connect_tls(port(), options);
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }
  // The app's call for the QR code, with the access code as the app sends it.
  json invite() {
    auto loopback = HttpsClient::connect_plain(loopback::kDaemonPort);
    EXPECT_TRUE(loopback) << loopback.error().message;
    if (!loopback) return json();
    auto reply =
        (*loopback)->request("POST", "/local/pair/invite",
                             {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", access_code_}});
    EXPECT_TRUE(reply) << reply.error().message;
    if (!reply) return json();
    EXPECT_EQ(reply->status, 200u) << reply->body;
    return json::parse(reply->body, nullptr, false);
  }
  // The app's call when the user allows (or closes) the card of a code pairing; its status.
  unsigned decide(const std::string& session, bool allow) {
    auto loopback = HttpsClient::connect_plain(loopback::kDaemonPort);
    EXPECT_TRUE(loopback) << loopback.error().message;
    if (!loopback) return 0;
    auto reply = (*loopback)->request("POST", "/local/pair/decision",
                                      {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", access_code_}},
                                      json{{"session", session}, {"allow", allow}}.dump());
    return reply ? reply->status : 0;
  }
  // Whether the daemon has logged that a finish waits for the Mac's user, `count` times.
  bool waits_for_the_user(int count) {
    return testing::eventually([&] {
      return testing::countOf(daemon_->process().out(), "waiting for the Mac's user") >= count;
    });
  }
  // The names of the paired devices, as the app reads them.
  std::vector<std::string> paired_names() {
    auto loopback = HttpsClient::connect_plain(loopback::kDaemonPort);
    if (!loopback) return {"<no daemon>"};
    auto reply = (*loopback)->request(
        "GET", "/local/status", {{"Host", "127.0.0.1:8779"}, {"X-Access-Code", access_code_}});
    std::vector<std::string> names;
    if (!reply) return {"<no reply>"};
    for (const auto& device :
         json::parse(reply->body, nullptr, false).value("devices", json::array()))
      names.push_back(device.value("name", ""));
    return names;
  }

  const std::string& pin() const { return pin_; }
  const std::string& home() const { return home_.path(); }
  FakeApp& app() { return *app_; }
  Daemon& daemon() { return *daemon_; }

 private:
  TempDir home_;
  EnvChanges env_;
  std::string access_code_;
  std::unique_ptr<FakeApp> app_;
  std::unique_ptr<Daemon> daemon_;
  std::string pin_;
};

struct Reply {
  unsigned status = 0;
  json body;
  std::string text;
};

Reply call(HttpsClient& phone, const std::string& method, const std::string& target,
           const json& body = nullptr, HeaderList headers = {}) {
  std::string text = body.is_null() ? "" : body.dump();
  if (!text.empty()) headers.push_back({"content-type", "application/json"});
  auto reply = phone.request(method, target, headers, text);
  EXPECT_TRUE(reply) << reply.error().message;
  if (!reply) return {};
  EXPECT_EQ(reply->header("cache-control").value_or(""), "no-store") << target;
  return {reply->status, json::parse(reply->body, nullptr, false), reply->body};
}

HeaderList bearer(const std::string& token) {
  return {{"authorization", "Bearer " + token}};
}

// Pairs by code as the phone app does, checking the code against the pin it sees; the Mac's user
// allows it on the card first.
json pair_by_code(Mac& mac, HttpsClient& phone, const PhoneKey& key, const std::string& name) {
  std::size_t shown = app_bodies(mac.app(), "/internal/pair-code").size();
  auto start = call(phone, "POST", "/api/pair/start", {{"name", name}, {"kind", "iphone"}});
  EXPECT_EQ(start.status, 200u) << start.text;
  EXPECT_EQ(keys_of(start.body), "session nonce pin expiresIn ");
  EXPECT_EQ(start.body["expiresIn"], 120);
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-code").size(), shown + 1);
  std::string code = shown_code(mac.app());
  EXPECT_EQ(code, phone::expected_pairing_code(start.body["nonce"].get<std::string>(),
                                               start.body["pin"].get<std::string>()));
  EXPECT_EQ(mac.decide(start.body["session"], true), 200u);
  auto finish = call(phone, "POST", "/api/pair/finish",
                     {{"session", start.body["session"]},
                      {"code", code},
                      {"seKey", key.public_key_base64()},
                      {"phoneId", "phone-" + name}});
  EXPECT_EQ(finish.status, 200u) << finish.text;
  return finish.body;
}

std::string elevate(HttpsClient& phone, const PhoneKey& key, const json& device) {
  int64_t ts = int64_t(std::time(nullptr));
  auto reply = call(phone, "POST", "/api/elevate",
                    {{"ts", ts},
                     {"signature", key.sign_base64(phone::elevation_challenge(
                                       device["deviceId"].get<std::string>(), ts))}},
                    bearer(device["token"]));
  EXPECT_EQ(reply.status, 200u) << reply.text;
  EXPECT_EQ(reply.body["expiresIn"], 300);
  return reply.body.value("elevation", "");
}

TEST(Pairing, ByCodeThenElevatesAndTheGrantOutlivesARestart) {
  Mac mac;
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);

  auto hello = call(*phone, "GET", "/api/hello");
  EXPECT_EQ(hello.status, 200u);
  EXPECT_EQ(keys_of(hello.body), "service api minClient version id name kind ");
  EXPECT_EQ(hello.body["service"], "tavlod");
  EXPECT_EQ(hello.body["api"], 1);
  EXPECT_EQ(hello.body["minClient"], 1);
  EXPECT_EQ(hello.body["version"], "1.0.0");
  std::string mac_id = hello.body["id"];
  EXPECT_TRUE(std::regex_match(
      mac_id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[0-9A-F]{4}-[0-9A-F]{12}")));

  PhoneKey key;
  auto device = pair_by_code(mac, *phone, key, "  Anna  ");
  EXPECT_EQ(keys_of(device), "deviceId token name pin macId macName api ");
  EXPECT_EQ(device["name"], "Anna");
  EXPECT_EQ(device["pin"], mac.pin());
  EXPECT_EQ(device["macId"], mac_id);
  EXPECT_EQ(device["macName"], hello.body["name"]);
  std::string session =
      json::parse(app_bodies(mac.app(), "/internal/pair-code").back()).value("session", "");
  EXPECT_EQ(session.size(), 24u);
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-code").back(),
            R"({"code":")" + shown_code(mac.app()) +
                R"(","name":"Anna","seconds":120,"session":")" + session + R"("})");
  ASSERT_TRUE(mac.app().wait_for_requests(2));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done"),
            std::vector<std::string>{R"({"paired":true,"name":"Anna","qr":false,"session":")" +
                                     session + R"("})"});
  std::string token = device["token"];

  // A paired phone's hello adds where to reach the Mac.
  for (const std::string& refused :
       {"bearer " + token, std::string("Bearer unknown"), std::string("Bearer ")}) {
    auto short_form = call(*phone, "GET", "/api/hello", nullptr, {{"authorization", refused}});
    EXPECT_EQ(keys_of(short_form.body), "service api minClient version id name kind ") << refused;
  }
  auto full = call(*phone, "GET", "/api/hello", nullptr, bearer(token));
  EXPECT_EQ(keys_of(full.body),
            "service api minClient version id name kind port endpoints tailscale features ");
  EXPECT_EQ(full.body["port"], 8777);
  EXPECT_TRUE(full.body["endpoints"].is_array());
  EXPECT_EQ(full.body["features"],
            json::parse(R"(["pair.qr","capabilities","screen","input","terminal","files"])"));

  // The elevated route needs the grant, and gets it.
  auto refused = call(*phone, "GET", "/api/clipboard", nullptr, bearer(token));
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.text, R"({"error":"elevation required"})");
  std::string grant = elevate(*phone, key, device);
  ASSERT_EQ(grant.size(), 32u);
  HeaderList elevated = bearer(token);
  elevated.push_back({"x-elevation", grant});
  auto request = phone->request("GET", "/api/clipboard", elevated);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->status, 200u);
  EXPECT_EQ(request->body, R"({"text":"from the Mac"})");

  // A signature that is not the phone's key's over this challenge opens nothing.
  int64_t ts = int64_t(std::time(nullptr));
  std::string challenge = phone::elevation_challenge(device["deviceId"].get<std::string>(), ts);
  PhoneKey stranger;
  for (const json& body :
       {json{{"ts", std::to_string(ts)}, {"signature", key.sign_base64(challenge)}},
        json{{"ts", ts}, {"signature", stranger.sign_base64(challenge)}}}) {
    auto rejected = call(*phone, "POST", "/api/elevate", body, bearer(token));
    EXPECT_EQ(rejected.status, 403u);
    EXPECT_EQ(rejected.text, R"({"error":"Face ID signature rejected"})");
  }
  EXPECT_EQ(call(*phone, "POST", "/api/elevate", json::object()).status, 401u);

  mac.start();
  phone = mac.phone();
  ASSERT_TRUE(phone);
  request = phone->request("GET", "/api/clipboard", elevated);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->status, 200u) << request->body;
  EXPECT_EQ(call(*phone, "GET", "/api/hello", nullptr, bearer(token)).body.size(), 11u);
}

TEST(Pairing, ByInviteFromTheQrLink) {
  // A Tailscale tool that reports this Mac on its network, and a port other than 8777.
  TempDir tools;
  fs::path tool = fs::path(tools.path()) / "tailscale";
  std::ofstream(tool) << "#!/bin/sh\ncat <<'EOF'\n"
                      << R"({"BackendState":"Running","Self":{"DNSName":"anna-mac.tail.ts.net.",)"
                      << R"("TailscaleIPs":["100.101.102.103","fd7a::1"]}})"
                      << "\nEOF\n";
  fs::permissions(tool, fs::perms::owner_all);
  Mac mac({{"TAVLOD_PORT", "9000"}, {"TAVLO_TOOLS_DIR", tools.path()}});
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  std::string mac_id = call(*phone, "GET", "/api/hello").body["id"];

  json invite = mac.invite();
  EXPECT_EQ(keys_of(invite), "url expiresIn name tailscale endpoints ");
  EXPECT_EQ(invite["expiresIn"], 300);
  EXPECT_EQ(invite["tailscale"], true);
  std::string url = invite["url"];
  std::smatch link;
  ASSERT_TRUE(std::regex_match(
      url, link,
      std::regex("tavlo://pair\\?v=1&id=" + mac_id + "&name=([A-Za-z0-9,._~%-]+)&pin=" + mac.pin() +
                 "&s=([A-Za-z0-9_-]{22})&lan=([A-Za-z0-9.-]+)\\.local"
                 "&ts=anna-mac\\.tail\\.ts\\.net,100\\.101\\.102\\.103&port=9000")))
      << url;
  EXPECT_EQ(invite["endpoints"].back(),
            json::parse(R"({"host":"100.101.102.103","kind":"tailscale"})"));
  EXPECT_EQ(invite["endpoints"][invite["endpoints"].size() - 2],
            json::parse(R"({"host":"anna-mac.tail.ts.net","kind":"tailscale"})"));
  EXPECT_EQ(invite["endpoints"][0]["kind"], "local");

  PhoneKey key;
  json finish = {{"proof", phone::invite_proof(link[2].str(), key.public_point())},
                 {"seKey", key.public_key_base64()},
                 {"phoneId", "phone-1"},
                 {"name", " Ben's iPad "},
                 {"kind", "ipad"}};
  auto paired = call(*phone, "POST", "/api/pair/finish", finish);
  EXPECT_EQ(paired.status, 200u) << paired.text;
  EXPECT_EQ(paired.body["name"], "Ben's iPad");
  EXPECT_EQ(paired.body["api"], 1);
  EXPECT_EQ(paired.body["macId"], mac_id);
  ASSERT_TRUE(mac.app().wait_for_requests(1));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done"),
            std::vector<std::string>{R"({"paired":true,"name":"Ben's iPad","qr":true})"});

  auto hello = call(*phone, "GET", "/api/hello", nullptr, bearer(paired.body["token"]));
  EXPECT_EQ(hello.body["port"], 9000);
  EXPECT_EQ(hello.body["endpoints"], invite["endpoints"]);
  EXPECT_EQ(hello.body["tailscale"], true);

  // The invite pairs one phone only.
  auto again = call(*phone, "POST", "/api/pair/finish", finish);
  EXPECT_EQ(again.status, 403u);
  EXPECT_EQ(
      again.text,
      R"({"error":"This QR code has expired or was already used. Show a new one on your Mac."})");
  // The QR code's call belongs to the app alone.
  auto loopback = HttpsClient::connect_plain(loopback::kDaemonPort);
  ASSERT_TRUE(loopback);
  auto stranger = (*loopback)->request("POST", "/local/pair/invite", {{"Host", "127.0.0.1"}});
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403u);
}

TEST(Pairing, WrongCodesCountDownAndStartsAreLimited) {
  Mac mac;
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PhoneKey key;

  auto start = call(*phone, "POST", "/api/pair/start");
  ASSERT_EQ(start.status, 200u);
  EXPECT_EQ(json::parse(app_bodies(mac.app(), "/internal/pair-code").back())["name"], "iPhone");
  std::string code = shown_code(mac.app());
  std::string wrong = code == "000000" ? "000001" : "000000";
  for (int left : {4, 3, 2, 1, 0}) {
    auto reply = call(
        *phone, "POST", "/api/pair/finish",
        {{"session", start.body["session"]}, {"code", wrong}, {"seKey", key.public_key_base64()}});
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.text, R"({"error":"wrong code","attemptsLeft":)" + std::to_string(left) + "}");
  }
  // Only the fifth told the app; the right code now finds no session.
  ASSERT_TRUE(mac.app().wait_for_requests(2));
  auto right = call(
      *phone, "POST", "/api/pair/finish",
      {{"session", start.body["session"]}, {"code", code}, {"seKey", key.public_key_base64()}});
  EXPECT_EQ(right.status, 410u);
  EXPECT_EQ(right.text, R"({"error":"this pairing request expired, start again"})");
  ASSERT_TRUE(mac.app().wait_for_requests(3));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done"),
            std::vector<std::string>(2, R"({"paired":false,"name":"","qr":false,"session":")" +
                                            start.body["session"].get<std::string>() + R"("})"));

  // What is no finish at all is a bad request, and no card is told; a proof that is a number is
  // no proof: a finish by code, here without a session. An unknown session stays "expired".
  for (const std::string& garbage :
       {std::string("not json"), std::string("[1,2]"), std::string(""), std::string("{}"),
        std::string(R"({"proof":5})"), std::string(R"({"session":"abc"})"),
        std::string(R"({"code":"123456"})"), std::string(R"({"session":7,"code":"123456"})")}) {
    auto reply =
        phone->request("POST", "/api/pair/finish", {{"content-type", "application/json"}}, garbage);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400u) << garbage;
    EXPECT_NE(reply->body.find("\"error\":\"A pairing request "), std::string::npos) << reply->body;
  }
  auto unknown = call(*phone, "POST", "/api/pair/finish", {{"session", "abc"}, {"code", "123456"}});
  EXPECT_EQ(unknown.status, 410u);
  EXPECT_EQ(unknown.text, R"({"error":"this pairing request expired, start again"})");
  ASSERT_TRUE(mac.app().wait_for_requests(4));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done").size(), 3u);

  for (int i = 0; i < 4; ++i) EXPECT_EQ(call(*phone, "POST", "/api/pair/start").status, 200u);
  auto sixth = call(*phone, "POST", "/api/pair/start");
  EXPECT_EQ(sixth.status, 429u);
  EXPECT_EQ(sixth.text, R"({"error":"too many pairing attempts, wait a minute"})");
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-code").size(), 5u);
}

TEST(Pairing, StartFailsWhenTheAppCannotShowTheCode) {
  Mac mac({}, /*with_app=*/false);
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  auto reply = call(*phone, "POST", "/api/pair/start", {{"name", "Anna"}});
  EXPECT_EQ(reply.status, 503u);
  EXPECT_EQ(reply.text,
            R"({"error":"The Mac couldn't show a pairing code. Is Tavlo running on the Mac?"})");
}

TEST(Pairing, DeviceThatCannotBeSavedIsRefusedNotHalfPaired) {
  Mac mac;
  // A folder where server.json belongs: the settings can be neither read nor written.
  fs::create_directories(fs::path(mac.home()) / "Library/Application Support/Tavlo/server.json");
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PhoneKey key;
  auto start = call(*phone, "POST", "/api/pair/start", {{"name", "Anna"}});
  ASSERT_EQ(start.status, 200u);
  std::string code = shown_code(mac.app());
  EXPECT_EQ(mac.decide(start.body["session"], true), 200u);
  auto reply = call(
      *phone, "POST", "/api/pair/finish",
      {{"session", start.body["session"]}, {"code", code}, {"seKey", key.public_key_base64()}});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.text, R"({"error":"the Mac could not save this pairing, try again"})");
  EXPECT_FALSE(reply.body.contains("token"));
  ASSERT_TRUE(mac.app().wait_for_requests(2));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done"),
            std::vector<std::string>{R"({"paired":false,"name":"","qr":false,"session":")" +
                                     start.body["session"].get<std::string>() + R"("})"});
}

// What anyone who reaches the port can do: start, and compute the code from the reply's key and
// pin.
struct NetworkStart {
  std::string session;
  std::string code;
};
NetworkStart start_from_the_network(HttpsClient& phone) {
  auto start = call(phone, "POST", "/api/pair/start", {{"name", "Work iPhone"}});
  EXPECT_EQ(start.status, 200u) << start.text;
  return {start.body.value("session", ""),
          phone::expected_pairing_code(start.body.value("nonce", ""), start.body.value("pin", ""))};
}

// ... and finish with that code, on a connection of its own (the finish may wait for the Mac).
std::future<Reply> finish_from_the_network(Mac& mac, const NetworkStart& start,
                                           const PhoneKey& key) {
  json body = {{"session", start.session},
               {"code", start.code},
               {"seKey", key.public_key_base64()},
               {"phoneId", "phone-1"}};
  auto phone = mac.phone();
  return std::async(std::launch::async,
                    [phone = std::shared_ptr<HttpsClient>(std::move(phone)), body] {
                      return phone ? call(*phone, "POST", "/api/pair/finish", body) : Reply{};
                    });
}

TEST(Pairing, ACodeComputedFromTheNetworkPairsNothingUnlessTheMacsUserAllowsIt) {
  // Nobody at the Mac: the finish waits for the user (here 300 ms instead of 50 s), then fails.
  Mac mac(EnvChanges{{"TAVLOD_PAIRING_WAIT_MS", "300"}});
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PhoneKey key;
  auto unattended_start = start_from_the_network(*phone);
  auto unattended = finish_from_the_network(mac, unattended_start, key).get();
  EXPECT_EQ(unattended.status, 403u);
  EXPECT_EQ(unattended.text, R"({"error":"Nobody allowed this pairing on the Mac in time."})");
  EXPECT_FALSE(unattended.body.contains("token"));
  // The session is over: the card goes, and a late allow finds nothing.
  ASSERT_TRUE(mac.app().wait_for_requests(2));
  EXPECT_EQ(app_bodies(mac.app(), "/internal/pair-done"),
            std::vector<std::string>{R"({"paired":false,"name":"","qr":false,"session":")" +
                                     unattended_start.session + R"("})"});
  EXPECT_EQ(mac.decide(unattended_start.session, true), 404u);
  EXPECT_TRUE(mac.paired_names().empty());
}

TEST(Pairing, TheMacsUserDecidesWhileTheFinishWaits) {
  Mac mac;
  mac.start();
  auto phone = mac.phone();
  ASSERT_TRUE(phone);
  PhoneKey key;

  // Someone at the Mac closes the card.
  auto declined_start = start_from_the_network(*phone);
  auto declined = finish_from_the_network(mac, declined_start, key);
  ASSERT_TRUE(mac.waits_for_the_user(1));
  EXPECT_EQ(mac.decide(declined_start.session, false), 200u);
  auto refused = declined.get();
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.text, R"({"error":"The pairing was declined on the Mac."})");
  EXPECT_FALSE(refused.body.contains("token"));
  EXPECT_TRUE(mac.paired_names().empty());

  // The user allows it on the card: the phone pairs as before.
  auto allowed_start = start_from_the_network(*phone);
  auto allowed = finish_from_the_network(mac, allowed_start, key);
  ASSERT_TRUE(mac.waits_for_the_user(2));
  EXPECT_EQ(mac.decide(allowed_start.session, true), 200u);
  auto paired = allowed.get();
  EXPECT_EQ(paired.status, 200u) << paired.text;
  EXPECT_EQ(paired.body.value("name", ""), "Work iPhone");
  EXPECT_EQ(paired.body.value("token", "").size(), 43u);
  EXPECT_EQ(mac.paired_names(), std::vector<std::string>{"Work iPhone"});

  // The decision is the app's alone: without the access code nothing is decided.
  auto loopback = HttpsClient::connect_plain(loopback::kDaemonPort);
  ASSERT_TRUE(loopback);
  auto stranger = (*loopback)->request("POST", "/local/pair/decision", {{"Host", "127.0.0.1"}},
                                       R"({"session":"x","allow":true})");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403u);
}

}  // namespace
}  // namespace tavlo::e2e
