/*
 * Runs the real client against a fake Home Assistant server and checks the messages it sends, the
 * callbacks it makes and the lines it logs. Most tests go through startedClient(), which saves
 * settings, builds a client and starts it, then wait for a subscription, push events from the
 * server and wait for the effect. Waiting goes through spinUntil(), since answers arrive later on
 * the GUI thread. Where nothing should happen, a test sends something that does have an effect
 * afterwards and checks that only this one shows.
 */
#include "Mac/HomeAssistant/HomeAssistant.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Mac/HomeAssistant/testing/FakeHomeAssistant.h"
#include "Mac/Model/testing/AppModelTesting.h"
#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using testing::FakeHomeAssistant;
using testing::TempHome;

// The fake server is built with this token, so a client that sends another one is refused.
constexpr const char* kToken = "long-lived-token";
constexpr const char* kMonitors = "input_boolean.monitors";
constexpr const char* kGame = "input_boolean.game_mode";

// Fast timing, so that pings, retries and silence take milliseconds.
HomeAssistant::Timing fastTiming() {
  HomeAssistant::Timing timing;
  timing.keepAliveEvery = 40ms;
  // Kept far above the 40 ms ping interval, so that a slow run is not taken for a silent server;
  // the test about silence lowers it itself.
  timing.silentLimit = 10s;
  timing.retryAfter = 40ms;
  // Bounds the connection test against a server that never answers, which has to wait this long.
  timing.testLimit = 2s;
  return timing;
}

// Holds the fake server, a temporary home and the records that the client's callbacks write. The
// callbacks capture the fixture, so a client must go before it does; each test keeps its client in
// a local variable, which ends with the test body.
class HomeAssistantTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApplication(); }

  // A client configured for the fake server with both switches, started.
  std::unique_ptr<HomeAssistant> startedClient(HomeAssistant::Timing timing = fastTiming(),
                                               std::string token = kToken) {
    // The settings must be saved before the client is built, because its constructor reads the
    // file.
    HomeAssistantConfig{server.url(), kMonitors, kGame}.save();
    HomeAssistantConfig::setToken(token);
    auto client = std::make_unique<HomeAssistant>(timing);
    // The callbacks are set before start(), so the first connection is already counted in
    // `changes`.
    client->setOnChange([this] { ++changes; });
    client->setDisplays({[this] { return asleep; }, [this] { actions.push_back("wake"); },
                         [this] { actions.push_back("sleep"); }});
    client->setGameWatcher([this](const std::string& state, bool initial) {
      games.push_back(state + (initial ? " initial" : ""));
    });
    client->start();
    return client;
  }

  // Waits for the subscription on the given connection, counted from 1. The client subscribes only
  // after it has authenticated, so tests use this as the sign that events can be sent.
  bool subscribed(int connection) {
    return testing::spinUntil([&] {
      for (auto& entry : server.receivedOfType("subscribe_entities")) {
        if (entry.connection == connection) return true;
      }
      return false;
    });
  }

  // Gives the service calls of all connections so far, in the order received; tests index into it,
  // so an unexpected extra call shifts what they see.
  std::vector<Json> calls() {
    std::vector<Json> found;
    for (auto& entry : server.receivedOfType("call_service")) found.push_back(entry.message);
    return found;
  }

  TempHome home;
  FakeHomeAssistant server{kToken};
  // What the client is told about the displays. The recorded "wake" and "sleep" do not change it,
  // so a test sets it by hand.
  bool asleep = false;
  int changes = 0;
  std::vector<std::string> actions;
  // The states passed to the game watcher, with " initial" added for the state at subscription:
  // "on initial", then "off".
  std::vector<std::string> games;
};

TEST_F(HomeAssistantTest, AuthenticatesSubscribesPingsAndKeepsCountingIdsAcrossReconnects) {
  auto client = startedClient();
  ASSERT_TRUE(subscribed(1));
  EXPECT_TRUE(client->connected());
  EXPECT_EQ(changes, 1);

  auto received = server.received();
  ASSERT_GE(received.size(), 2u);
  // The auth message carries no id. Numbering starts with the subscription at 1, since nextId()
  // counts up from 0 before it returns.
  EXPECT_EQ(received[0].message, (Json{{"type", "auth"}, {"access_token", kToken}}));
  EXPECT_EQ(received[1].message,
            (Json{{"type", "subscribe_entities"}, {"entity_ids", {kMonitors, kGame}}, {"id", 1}}));
  ASSERT_TRUE(testing::spinUntil([&] { return server.receivedOfType("ping").size() >= 2; }));
  auto pings = server.receivedOfType("ping");
  // Pings draw on the same counter as the subscription, so the first two get 2 and 3.
  EXPECT_EQ(pings[0].message["id"], 2);
  EXPECT_EQ(pings[1].message["id"], 3);

  server.dropAll();
  ASSERT_TRUE(subscribed(2));
  EXPECT_EQ(changes, 3);  // lost, then back
  int lastIdBefore = 0;
  for (auto& entry : server.received()) {
    // The auth message has no id and must be skipped; the last match left in the variable is the
    // highest id of the first connection.
    if (entry.connection == 1 && entry.message.contains("id")) {
      lastIdBefore = entry.message["id"].get<int>();
    }
  }
  // Counting goes on from the old connection. A ping sent into the dropped connection before
  // the client saw it go uses up an id the server never gets, so the new subscription's id is past
  // the last one received rather than exactly the next.
  for (auto& entry : server.receivedOfType("subscribe_entities")) {
    if (entry.connection == 2) EXPECT_GT(entry.message["id"].get<int>(), lastIdBefore);
  }
  // The log text says 10 s although this client retries after 40 ms, so the wording does not
  // follow the Timing in use.
  EXPECT_NE(home.logText().find("ha: connection lost; retrying every 10 s"), std::string::npos);
  EXPECT_EQ(testing::countOf(home.logText(), "ha: connected"), 2);
}

// In the events sent here, "a" under "event" holds states at subscription and "c" holds changes,
// whose "+" part carries the new values: "s" for the state, "a" for the attributes. The difference
// matters: a state at subscription is corrected to match the Mac, while a change is carried out on
// the Mac.
TEST_F(HomeAssistantTest, TheDisplaysSwitchFollowsTheMacOnConnectAndTheMacFollowsItsChanges) {
  auto client = startedClient();
  ASSERT_TRUE(subscribed(1));

  // The Mac wins on connect: "off" while the displays are awake is turned on.
  server.sendToAll({{"type", "event"}, {"event", {{"a", {{kMonitors, {{"s", "off"}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return calls().size() == 1; }));
  EXPECT_EQ(calls()[0]["service"], "turn_on");
  EXPECT_EQ(calls()[0]["domain"], "input_boolean");
  EXPECT_EQ(calls()[0]["target"], (Json{{"entity_id", kMonitors}}));
  EXPECT_NE(home.logText().find("ha: monitors said off on connect; correcting it to on"),
            std::string::npos);
  // The correction goes to the switch only; the displays are left alone.
  EXPECT_TRUE(actions.empty());

  // A change made in Home Assistant sleeps and wakes the displays; anything but "on" is off.
  server.sendToAll(
      {{"type", "event"}, {"event", {{"c", {{kMonitors, {{"+", {{"s", "unavailable"}}}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return actions.size() == 1; }));
  EXPECT_EQ(actions[0], "sleep");
  EXPECT_NE(home.logText().find("ha: monitors -> unavailable"), std::string::npos);
  // Set by hand because the recorded "sleep" changes nothing. Without it the "off" sent next would
  // still disagree with the displays and ask for a second sleep.
  asleep = true;
  // Already in agreement, or only attributes changed: nothing happens.
  server.sendToAll({{"type", "event"},
                    {"event",
                     {{"c",
                       {{kMonitors, {{"+", {{"s", "off"}}}}},
                        {"input_boolean.other", {{"+", {{"s", "on"}}}}}}}}}});
  server.sendToAll({{"type", "event"},
                    {"event", {{"c", {{kMonitors, {{"+", {{"a", {{"icon", "mdi:tv"}}}}}}}}}}}});
  server.sendToAll({{"type", "event"}, {"event", {{"c", {{kMonitors, {{"+", {{"s", "on"}}}}}}}}}});
  // Events arrive in the order sent, so a second action that is "wake" shows that the two events
  // before it did nothing.
  ASSERT_TRUE(testing::spinUntil([&] { return actions.size() == 2; }));
  EXPECT_EQ(actions[1], "wake");

  // The game-mode switch goes to its watcher as Home Assistant sent it.
  server.sendToAll({{"type", "event"}, {"event", {{"a", {{kGame, {{"s", "on"}}}}}}}});
  server.sendToAll({{"type", "event"}, {"event", {{"c", {{kGame, {{"+", {{"s", "off"}}}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return games.size() == 2; }));
  EXPECT_EQ(games, (std::vector<std::string>{"on initial", "off"}));

  // The Mac's own sleeps and wakes are pushed.
  client->displaysChanged(false);
  // The count going from 1 to 2 also shows that none of the events in between made the client call
  // a service.
  ASSERT_TRUE(testing::spinUntil([&] { return calls().size() == 2; }));
  EXPECT_EQ(calls()[1]["service"], "turn_off");
}

// The same entity fills both roles, which startedClient() cannot set up, so the client is built by
// hand.
TEST_F(HomeAssistantTest, OneEntityAsBothSwitchesIsTheDisplaysSwitchOnly) {
  HomeAssistantConfig{server.url(), kMonitors, kMonitors}.save();
  HomeAssistantConfig::setToken(kToken);
  HomeAssistant client(fastTiming());
  client.setGameWatcher([this](const std::string& state, bool) { games.push_back(state); });
  client.setDisplays({[] { return false; }, [this] { actions.push_back("wake"); },
                      [this] { actions.push_back("sleep"); }});
  client.start();
  ASSERT_TRUE(subscribed(1));
  server.sendToAll({{"type", "event"}, {"event", {{"c", {{kMonitors, {{"+", {{"s", "off"}}}}}}}}}});
  ASSERT_TRUE(testing::spinUntil([&] { return actions.size() == 1; }));
  // Looked at only after the sleep was recorded, when the event has already been handled as a
  // displays change.
  EXPECT_TRUE(games.empty());
}

TEST_F(HomeAssistantTest, ARefusedTokenIsSaidAndRetried) {
  auto client = startedClient(fastTiming(), "not-the-token");
  // A second connection shows that a refusal does not stop the retries.
  ASSERT_TRUE(testing::spinUntil([&] { return server.connections() >= 2; }));
  EXPECT_EQ(client->problem(), "Home Assistant refused the token.");
  EXPECT_FALSE(client->connected());
  EXPECT_GE(testing::countOf(home.logText(), "ha: the token was refused"), 1);
  // While the client is not connected the call returns false and sends nothing, as the empty list
  // of calls confirms.
  EXPECT_FALSE(client->setBoolean(kMonitors, true));
  EXPECT_TRUE(calls().empty());
}

TEST_F(HomeAssistantTest, ASilentServerIsLeftForANewConnection) {
  auto timing = fastTiming();
  // Long enough for about twelve pings at 40 ms, so a server that answers them is not given up,
  // and short enough for the test to wait out.
  timing.silentLimit = 500ms;
  auto client = startedClient(timing);
  ASSERT_TRUE(testing::spinUntil([&] { return client->connected(); }));
  // Counted before the server goes silent, so that only a connection made because of the silence
  // ends the wait.
  int before = server.connections();
  server.setSilent(true);
  ASSERT_TRUE(testing::spinUntil([&] { return server.connections() > before; }));
  // The wording is the same whatever the limit: it says 90 s while this client waits 500 ms.
  EXPECT_NE(home.logText().find("ha: silent for 90 s; reconnecting"), std::string::npos);
}

TEST_F(HomeAssistantTest, ASwitchHomeAssistantWouldNotTurnIsLogged) {
  server.setServiceSucceeds(false);
  auto client = startedClient();
  ASSERT_TRUE(subscribed(1));
  // True means only that the change was sent. The refusal comes later as the server's answer, so
  // the test has to wait for the log line.
  EXPECT_TRUE(client->setBoolean(kGame, true));
  ASSERT_TRUE(testing::spinUntil([&] {
    return home.logText().find("ha: a switch change was refused: Service not found.") !=
           std::string::npos;
  }));
}

TEST_F(HomeAssistantTest, ReconfiguringReconnectsAndDisconnectingForgetsEverything) {
  auto client = startedClient();
  ASSERT_TRUE(subscribed(1));
  // The same configuration and no token: a new connection with the stored token.
  client->reconfigure(HomeAssistantConfig{server.url(), kMonitors, std::nullopt}, std::nullopt);
  ASSERT_TRUE(subscribed(2));
  auto second = server.receivedOfType("subscribe_entities").back().message;
  // The game switch is now unset, so the subscription names the displays switch alone.
  EXPECT_EQ(second["entity_ids"], Json::array({kMonitors}));

  // Unlike the call above, where an absent token kept the stored one, an absent configuration as
  // well clears the file and the token.
  client->reconfigure(std::nullopt, std::nullopt);
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(client->config());
  EXPECT_EQ(HomeAssistantConfig::load(), std::nullopt);
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
}

// Nothing is saved first, so the client finds no settings. The second start() must return early,
// or the log line would appear twice.
TEST_F(HomeAssistantTest, NotSetUpMeansNoConnection) {
  HomeAssistant client(fastTiming());
  client.start();
  client.start();  // once
  EXPECT_EQ(testing::countOf(home.logText(), "ha: not set up"), 1);
  EXPECT_FALSE(client.setBoolean(kMonitors, true));
  EXPECT_EQ(server.connections(), 0);
}

// The connection test, run to its answer.
HomeAssistant::TestResult runTest(HomeAssistant& client, const std::string& url,
                                  const std::string& token) {
  std::optional<HomeAssistant::TestResult> result;
  client.test(url, token, [&](HomeAssistant::TestResult answer) { result = std::move(answer); });
  EXPECT_TRUE(testing::spinUntil([&] { return result.has_value(); }));
  // When no answer came, the failed check above does not stop the test, so an error text stands in
  // and the optional is never read while empty.
  return result.value_or(HomeAssistant::TestResult{"no answer", {}});
}

// Of the five states, "light.desk" is dropped as another kind of entity and the one whose id is
// the number 12 as unusable. The entity without attributes takes its id as its name. The order
// ignores case and compares digits as numbers: "input_boolean.bare" comes before "TV 9", and "TV
// 9" before "TV 10", where plain text order would give "TV 10", "TV 9", "input_boolean.bare".
TEST_F(HomeAssistantTest, TheConnectionTestListsTheSwitchesInAFileBrowsersOrder) {
  server.setStates(Json::array({
      {{"entity_id", "input_boolean.tv_10"}, {"attributes", {{"friendly_name", "TV 10"}}}},
      {{"entity_id", "light.desk"}, {"attributes", {{"friendly_name", "Desk"}}}},
      {{"entity_id", "input_boolean.tv_9"}, {"attributes", {{"friendly_name", "TV 9"}}}},
      {{"entity_id", "input_boolean.bare"}},
      {{"entity_id", 12}},
  }));
  // Neither saved settings nor start() are needed, since test() works with the address and token
  // it is given.
  HomeAssistant client(fastTiming());
  auto result = runTest(client, server.url(), kToken);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.switches,
            (std::vector<HomeAssistant::Entity>{{"input_boolean.bare", "input_boolean.bare"},
                                                {"input_boolean.tv_9", "TV 9"},
                                                {"input_boolean.tv_10", "TV 10"}}));
}

TEST_F(HomeAssistantTest, TheConnectionTestSaysWhatWentWrong) {
  HomeAssistant client(fastTiming());
  // Refused for its form: the text has no scheme.
  EXPECT_EQ(runTest(client, "127.0.0.1", kToken).error, "That address doesn't look right.");
  EXPECT_EQ(runTest(client, server.url(), "wrong").error, "Home Assistant refused this token.");
  // Port 1 is chosen as one where no server is expected to listen, so the connection itself fails.
  auto unreachable = runTest(client, "http://127.0.0.1:1", kToken);
  EXPECT_EQ(unreachable.error, "Couldn't reach Home Assistant at that address.");
  EXPECT_TRUE(unreachable.switches.empty());
  // A server that takes the connection and then says nothing runs into the time limit.
  server.setSilent(true);
  // The 2 s testLimit ends this one, with the same text as a server that cannot be reached.
  EXPECT_EQ(runTest(client, server.url(), kToken).error,
            "Couldn't reach Home Assistant at that address.");
}

}  // namespace
}  // namespace tavlo
