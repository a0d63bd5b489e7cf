#include "Mac/HomeAssistant/HomeAssistantDisplays.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "Mac/Displays/Displays.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* kToken = "long-lived-token";
constexpr const char* kMonitors = "input_boolean.monitors";

// The client joined to the Mac's displays as the app joins them, over displays a test puts to
// sleep and wakes.
TEST(HomeAssistantDisplays, TheDisplaysSwitchAndTheMacsDisplaysFollowEachOther) {
  testing::ensureApplication();
  testing::TempHome home;
  testing::FakeHomeAssistant server(kToken);
  HomeAssistantConfig{server.url(), kMonitors, std::nullopt}.save();
  HomeAssistantConfig::setToken(std::string(kToken));
  testing::FakeDisplayPower power;
  Displays displays({.power = &power, .sleepDelay = 1ms});
  HomeAssistant::Timing timing;
  timing.retryAfter = 40ms;
  HomeAssistant client(timing);
  followDisplays(client, displays);
  displays.start();
  client.start();
  auto services = [&] {
    std::vector<std::string> found;
    for (auto& entry : server.receivedOfType("call_service"))
      found.push_back(entry.message["service"].get<std::string>());
    return found;
  };
  ASSERT_TRUE(
      testing::spinUntil([&] { return !server.receivedOfType("subscribe_entities").empty(); }));

  // "on" while the displays sleep: the Mac wins on connect.
  power.setAsleep(true);
  ASSERT_TRUE(testing::spinUntil([&] { return services().size() == 1; }));
  server.sendToAll({{"type", "event"}, {"event", {{"a", {{kMonitors, {{"s", "on"}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return services().size() == 2; }));
  EXPECT_EQ(services(), (std::vector<std::string>{"turn_off", "turn_off"}));
  EXPECT_EQ(power.activities(), 0);

  // Turned on in Home Assistant: the displays wake, and their waking is pushed back.
  server.sendToAll({{"type", "event"}, {"event", {{"c", {{kMonitors, {{"+", {{"s", "on"}}}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return services().size() == 3; }));
  EXPECT_EQ(power.activities(), 1);
  EXPECT_EQ(services().back(), "turn_on");

  // Turned off: the displays go to sleep.
  server.sendToAll({{"type", "event"}, {"event", {{"c", {{kMonitors, {{"+", {{"s", "off"}}}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return power.sleeps() == 1; }));
  EXPECT_TRUE(displays.allAsleep());
  EXPECT_NE(home.logText().find("ha: monitors -> off\n"), std::string::npos);
}

}  // namespace
}  // namespace tavlo
