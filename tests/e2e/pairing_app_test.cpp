// A phone pairs by code with the real daemon and the real Tavlo app, on an X server of the test's
// own: the app puts the code on the screen, wakes the display for it, and the phone pairs once
// "Allow" is clicked on the card.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/capture/testing/xvfb.h"
#include "platform/displays/display_power.h"
#include "tests/e2e/real_mac.h"
#include "tests/support/files.h"

namespace tavlo::e2e {
namespace {

using json = nlohmann::json;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;
// The card (520 by 300) sits in the middle of the screen; its "Allow" button is centred 260 points
// in and 244 points down.
constexpr int kCardLeft = (kScreenWidth - 520) / 2;
constexpr int kCardTop = (kScreenHeight - 300) / 2;
constexpr int kAllowX = kCardLeft + 260;
constexpr int kAllowY = kCardTop + 244;

TEST(PairingWithTheApp, TheAppShowsTheCodeWakesTheDisplayAndThePhonePairsOnceAllowed) {
  auto xvfb = platform::capture::testing::Xvfb::start(kScreenWidth, kScreenHeight);
  ASSERT_TRUE(xvfb) << xvfb.error().message;
  auto display = platform::displays::create_x11((*xvfb)->display());
  ASSERT_TRUE(display);
  RealMac mac({{"DISPLAY", (*xvfb)->display()}, {"QT_QPA_PLATFORM", "xcb"}});
  ASSERT_TRUE(mac.ready());
  auto phone = mac.phone();
  ASSERT_TRUE(phone);

  // Nobody has touched this Mac for a while.
  ASSERT_TRUE(
      testing::eventually([&] { return display->seconds_since_input().value_or(0) >= 1.5; }));
  double idle_before = display->seconds_since_input().value_or(0);

  auto start = phone->request("POST", "/api/pair/start", {{"content-type", "application/json"}},
                              R"({"name":"Work iPhone","kind":"iphone"})");
  ASSERT_TRUE(start) << start.error().message;
  ASSERT_EQ(start->status, 200u) << start->body;
  // The card counted as the user's activity: the idle time started over. (The app's request
  // reaches the X server on a connection of its own, so it may be handled a moment later.)
  EXPECT_TRUE(testing::eventually(
      [&] { return display->seconds_since_input().value_or(1e9) < idle_before; }));
  auto session = json::parse(start->body, nullptr, false);
  std::string code = phone::expected_pairing_code(session.value("nonce", ""), mac.pin());

  // The user clicks "Allow" on the card.
  auto log = std::filesystem::path(mac.home()) / "Library/Logs/Tavlo.log";
  EXPECT_TRUE(testing::eventually([&] {
    return testing::readText(log).find("  pairing code shown for Work iPhone\n") !=
           std::string::npos;
  }));
  auto click =
      testing::run("/usr/bin/xdotool",
                   {"mousemove", std::to_string(kAllowX), std::to_string(kAllowY), "click", "1"},
                   {{"DISPLAY", (*xvfb)->display()}});
  ASSERT_EQ(click.status, 0) << click.err;
  ASSERT_TRUE(testing::eventually([&] {
    return testing::readText(log).find("  pairing allowed for Work iPhone\n") != std::string::npos;
  })) << testing::readText(log);

  phone::PhoneKey key;
  json finish = {{"session", session.value("session", "")},
                 {"code", code},
                 {"seKey", key.public_key_base64()},
                 {"phoneId", "phone-1"}};
  auto paired = phone->request("POST", "/api/pair/finish", {{"content-type", "application/json"}},
                               finish.dump());
  ASSERT_TRUE(paired) << paired.error().message;
  EXPECT_EQ(paired->status, 200u) << paired->body;
  EXPECT_EQ(json::parse(paired->body, nullptr, false).value("name", ""), "Work iPhone");
}

}  // namespace
}  // namespace tavlo::e2e
