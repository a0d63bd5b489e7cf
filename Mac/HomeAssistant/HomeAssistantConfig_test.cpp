/*
 * Checks the stored settings from the outside: how typed addresses become endpoints, what the file
 * holds after a save and which files are refused, and how the token is replaced and removed. The
 * tests that touch storage create a TempHome first, because the file's path is worked out from
 * HOME at each call. They then run as one sequence, each step building on what the step before
 * left stored.
 */
#include "Mac/HomeAssistant/HomeAssistantConfig.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "tests/support/files.h"
#include "tests/support/temp_home.h"

namespace tavlo {
namespace {

using testing::readText;
using testing::TempHome;
using testing::writeText;

struct AddressCase {
  const char* typed;
  std::optional<WebSocketAddress> address;
};

TEST(HomeAssistantConfigTest, TurnsWhatTheUserTypedIntoTheWebSocketEndpoint) {
  const AddressCase cases[] = {
      {"https://127.0.0.1:8123/lovelace/0",
       WebSocketAddress{true, "127.0.0.1", 8123, "/api/websocket",
                        "wss://127.0.0.1:8123/api/websocket"}},
      {"http://127.0.0.1:8123/lovelace/0",
       WebSocketAddress{false, "127.0.0.1", 8123, "/api/websocket",
                        "ws://127.0.0.1:8123/api/websocket"}},
      {" \thttp://127.0.0.1:8123 ", WebSocketAddress{false, "127.0.0.1", 8123, "/api/websocket",
                                                     "ws://127.0.0.1:8123/api/websocket"}},
      {"https://ha.example.org", WebSocketAddress{true, "ha.example.org", 443, "/api/websocket",
                                                  "wss://ha.example.org/api/websocket"}},
      {"wss://ha.local:8123",  // only "https" means a secure connection
       WebSocketAddress{false, "ha.local", 8123, "/api/websocket",
                        "ws://ha.local:8123/api/websocket"}},
      {"127.0.0.1", std::nullopt},
      {"ha.local:8123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& row : cases) {
    HomeAssistantConfig config{row.typed, std::nullopt, std::nullopt};
    EXPECT_EQ(config.websocketURL(), row.address) << row.typed;
  }
}

TEST(HomeAssistantConfigTest, TheFileKeepsOnlyWhatIsChosenAndRefusesWrongTypesWhole) {
  TempHome home;
  EXPECT_EQ(HomeAssistantConfig::load(), std::nullopt);  // no file yet, no folder either

  HomeAssistantConfig bare{"http://ha.local:8123", std::nullopt, std::nullopt};
  bare.save();
  // Compared as exact text, so a key written for an unset switch, or any added spacing, fails
  // here.
  EXPECT_EQ(readText(HomeAssistantConfig::file()), R"({"url":"http://ha.local:8123"})");
  EXPECT_EQ(HomeAssistantConfig::load(), bare);

  HomeAssistantConfig full{"http://ha.local:8123", "input_boolean.monitors", "input_boolean.game"};
  full.save();
  EXPECT_EQ(HomeAssistantConfig::load(), full);

  // Each text fails for its own reason: not JSON, no "url", a "url" that is a number, a switch
  // that is a number, and an array where an object is needed.
  const char* unreadable[] = {
      "not json",
      R"({"displaysEntity":"input_boolean.monitors"})",
      R"({"url":8123})",
      R"({"url":"http://ha.local","gameModeEntity":7})",
      R"(["http://ha.local"])",
  };
  for (const char* text : unreadable) {
    writeText(HomeAssistantConfig::file(), text);
    EXPECT_EQ(HomeAssistantConfig::load(), std::nullopt) << text;
  }
  // Unknown keys are ignored, so a file with extra settings still loads.
  writeText(HomeAssistantConfig::file(), R"({"url":"http://ha.local","extra":true})");
  EXPECT_TRUE(HomeAssistantConfig::load());

  HomeAssistantConfig::remove();
  HomeAssistantConfig::remove();  // a missing file is no failure
  EXPECT_EQ(HomeAssistantConfig::load(), std::nullopt);
}

TEST(HomeAssistantConfigTest, TheTokenIsReplacedAndAnEmptyOneLeavesNone) {
  TempHome home;
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
  HomeAssistantConfig::setToken("first");
  HomeAssistantConfig::setToken("second");
  EXPECT_EQ(HomeAssistantConfig::token(), "second");
  HomeAssistantConfig::setToken("");
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
  // A token is stored again first, so that the absent one has something to remove.
  HomeAssistantConfig::setToken("third");
  HomeAssistantConfig::setToken(std::nullopt);
  EXPECT_EQ(HomeAssistantConfig::token(), std::nullopt);
}

}  // namespace
}  // namespace tavlo
