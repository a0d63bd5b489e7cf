// A phone pairs by code with the real daemon and the real Tavlo app, which puts the code on the
// Mac's screens.

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/real_mac.h"
#include "tests/support/files.h"

namespace tavlo::e2e {
namespace {

using json = nlohmann::json;

TEST(PairingWithTheApp, TheAppShowsTheCodeAndThePhonePairsByIt) {
  RealMac mac;
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);

  auto start = phone->request("POST", "/api/pair/start", {{"content-type", "application/json"}},
                              R"({"name":"Work iPhone","kind":"iphone"})");
  ASSERT_TRUE(start) << start.error().message;
  ASSERT_EQ(start->status, 200u) << start->body;
  auto session = json::parse(start->body, nullptr, false);
  std::string code = phone::expected_pairing_code(session.value("nonce", ""), mac.pin());

  phone::PhoneKey key;
  json finish = {{"session", session.value("session", "")},
                 {"code", code},
                 {"seKey", key.public_key_base64()},
                 {"phoneId", "phone-1"}};
  auto paired = phone->request("POST", "/api/pair/finish", {{"content-type", "application/json"}},
                               finish.dump());
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(paired->status, 200u) << paired->body;

  // The app said whom the code was for.
  auto log = std::filesystem::path(mac.home()) / "Library/Logs/Tavlo.log";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log).find("  pairing code shown for Work iPhone\n") !=
           std::string::npos;
  }));
}

}  // namespace
}  // namespace tavlo::e2e
