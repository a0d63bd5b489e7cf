/*
 * Drives the monitor routes over real HTTP against a controller whose surroundings are replaced: a
 * private sound server, a fake display power and a scripted command-line tool. SetUp writes the
 * settings, builds Monitors from them, registers the routes and starts the API; the tests then
 * send requests and inspect the returned state document, the tool's log and the fakes. Handlers
 * need the GUI thread, which is the test's own thread, so send() keeps its events flowing while a
 * request is under way.
 */
#include "Mac/Monitors/MonitorRoutes.h"

#include <stdlib.h>

#include <future>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Displays/Displays.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "Mac/Files/testing/FileRoutesTesting.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Monitors/Monitors.h"
#include "platform/sound/sound.h"
#include "tests/services/pulse.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::spinUntil;

constexpr const char* kModel = "ZENTA U27Q";

// Both monitors share one model name and the same two inputs, 15 for the Mac and 17 for the
// console, so they differ in id, volume and power alone.
MonitorConfig configured(std::string id, bool volume, MonitorConfig::PowerControl power) {
  MonitorConfig config;
  config.id = std::move(id);
  config.match = kModel;
  config.name = kModel;
  config.macInput = 0x0F;
  config.inputs = {{0x0F, "Mac", "DisplayPort"}, {0x11, "Console", "HDMI 1"}};
  config.brightness = true;
  config.volume = volume;
  config.power = power;
  return config;
}

// The routes on a local API of the test's own, over "desk" (volume, power over DDC/CI) and "side"
// (neither), whose writes go to the faked command-line tool, and a sound server of the test's own.
class MonitorRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication();
    ::setenv("TAVLO_TOOLS_DIR", TAVLO_SOURCE_DIR "/tests/fixtures/betterdisplay", 1);
    ::setenv("BETTERDISPLAY_LOG", toolCalls_.c_str(), 1);
    // The private sound server must be running before the controller is built, because the tests
    // read the Mac's volume and mute through it.
    auto pulse = pulse_.start();
    ASSERT_TRUE(pulse) << pulse.error().message;
    // The settings have to be on disk before the controller is built and rebuilt from that path.
    // Their order fixes the indexes used below: desk is 0, side is 1.
    MonitorSettings{{configured("desk", true, MonitorConfig::PowerControl::ddc),
                     configured("side", false, MonitorConfig::PowerControl::none)},
                    std::nullopt}
        .save(settingsFile_);
    Monitors::Options options;
    options.settingsFile = settingsFile_;
    // No DDC channel is offered, so the writes are expected in the log of the faked tool.
    options.channels = [] { return std::vector<std::shared_ptr<DDCChannel>>{}; };
    // An hour outlasts the tests, so nothing timed by this delay can alter the state between two
    // requests.
    options.verifyAfter = 1h;
    options.displays = &displays_;
    options.screens = [] { return std::vector<Monitors::Screen>{}; };
    options.homeAssistant = &homeAssistant_;
    options.sound = sound_.get();
    monitors_ = std::make_unique<Monitors>(options);
    monitors_->rebuild();
    LocalAPI::Options api;
    api.port = loopback::kLocalApiPort;
    api.accessCode = [] { return std::string(testing::kFilesCode); };
    api_ = std::make_unique<LocalAPI>(api);
    // The routes are registered before the server starts, and SetUp then waits for the port, so
    // the first request meets a listening server with its handlers in place.
    MonitorRoutes::registerRoutes(*api_, *monitors_);
    api_->start();
    ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  }
  void TearDown() override {
    // Environment variables belong to the whole process, so they are cleared to keep later tests
    // from finding this fixture's tool and log.
    for (const char* name : {"TAVLO_TOOLS_DIR", "BETTERDISPLAY_LOG"}) ::unsetenv(name);
  }

  // One request, while the GUI thread serves the handler's work.
  testing::Reply send(const std::string& method, const std::string& path,
                      const std::string& body = "") {
    // The request runs on another thread because its handler waits for the GUI thread. Blocking
    // here on the reply instead would deadlock: the handler would wait for this thread and this
    // thread for the handler. The lambda can capture the arguments by reference since send() does
    // not return until the reply is ready.
    auto reply = std::async(std::launch::async, [&] {
      return testing::parseReply(
          testing::roundTrip(
              loopback::kLocalApiPort,
              method + " " + path +
                  " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " + testing::kFilesCode +
                  "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body)
              .bytes);
    });
    while (reply.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    return reply.get();
  }
  testing::Reply post(const std::string& path, const json& body) {
    return send("POST", path, body.dump());
  }
  static json monitor(const testing::Reply& reply, int index) {
    return reply.json()["monitors"][index];
  }
  std::string toolCalls() const { return testing::readText(toolCalls_); }

  // Declaration order matters. The paths below are built from home_, so it comes first, and
  // members are destroyed in reverse: the API goes before the controller its handlers point to,
  // and the controller before the displays, Home Assistant and sound it was given by pointer.
  testing::TempHome home_;
  std::string settingsFile_ = home_.path() + "/monitors.json";
  std::string toolCalls_ = home_.path() + "/tool-calls";
  test_services::PrivatePulse pulse_;
  std::unique_ptr<platform::sound::SoundDevices> sound_ = platform::sound::create_pulse();
  testing::FakeDisplayPower power_;
  // The short delay matters because a sleep request holds back its answer until the displays have
  // gone, for up to five seconds.
  Displays displays_{{.power = &power_, .sleepDelay = 1ms}};
  HomeAssistant homeAssistant_;
  std::unique_ptr<Monitors> monitors_;
  std::unique_ptr<LocalAPI> api_;
};

TEST_F(MonitorRoutesTest, TheStateCarriesTheMonitorsHomeAssistantTheDisplaysAndTheMacsSound) {
  // Nothing has been changed yet, so these are the starting values: full volume and unmuted on the
  // private sound server, displays on, Home Assistant not connected.
  auto reply = send("GET", "/api/state");
  ASSERT_EQ(reply.status, 200);
  json state = reply.json();
  EXPECT_EQ(state["monitors"].size(), 2u);
  EXPECT_EQ(state["ha"], false);
  EXPECT_EQ(state["displaysOn"], true);
  EXPECT_EQ(state["mac"]["volume"], 1.0);
  EXPECT_EQ(state["mac"]["muted"], false);
  EXPECT_FALSE(state["mac"]["name"].get<std::string>().empty());
}

TEST_F(MonitorRoutesTest, ASwitchAnswersThePendingTargetAndOnlyKnownInputsAreSwitched) {
  auto reply = post("/api/switch", {{"monitor", "desk"}, {"input", 17}});
  ASSERT_EQ(reply.status, 200);
  // The answer already shows 17 as current, marked pending. The tool call may come later, hence
  // the wait for its log line.
  EXPECT_EQ(monitor(reply, 0)["pending"], true);
  EXPECT_EQ(monitor(reply, 0)["current"], 17);
  ASSERT_TRUE(spinUntil([&] {
    return toolCalls().find("set -nameLike=ZENTA U27Q -ddc -vcp=inputSelect -value=17\n") !=
           std::string::npos;
  }));

  // In turn: a code the monitor lacks, an unknown monitor, a code given as a string, and two
  // bodies that yield no fields. They share one refusal.
  for (const std::string& body : {std::string(R"({"monitor":"desk","input":18})"),
                                  std::string(R"({"monitor":"nobody","input":17})"),
                                  std::string(R"({"monitor":"side","input":"17"})"),
                                  std::string("not json"), std::string("")}) {
    auto refused = send("POST", "/api/switch", body);
    EXPECT_EQ(refused.status, 400) << body;
    EXPECT_EQ(refused.json(), (json{{"error", "unknown monitor or input"}})) << body;
  }
  // One refused body named this real monitor, so it must have been left without a pending switch.
  EXPECT_FALSE(monitors_->monitor("side")->pendingCode);
}

TEST_F(MonitorRoutesTest, LevelsGoToTheirMonitorsAndTheMacsVolumeAndMuteToItsOutput) {
  // A level for "all" skips monitors without volume instead of failing, so desk takes 0.5 and side
  // still reports no volume.
  auto reply = post("/api/level", {{"target", "all"}, {"kind", "volume"}, {"value", 0.5}});
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(monitor(reply, 0)["volume"], 0.5);
  EXPECT_FALSE(monitor(reply, 1).contains("volume"));  // no volume control
  // JSON true is read as the number 1, which means full brightness.
  reply = post("/api/level", {{"target", "all"}, {"kind", "brightness"}, {"value", true}});
  EXPECT_EQ(monitor(reply, 0)["brightness"], 1.0);
  EXPECT_EQ(monitor(reply, 1)["brightness"], 1.0);
  reply = post("/api/level", {{"target", "side"}, {"kind", "brightness"}, {"value", 0.3}});
  EXPECT_EQ(monitor(reply, 1)["brightness"], 0.3);

  reply = post("/api/level", {{"target", "mac"}, {"kind", "volume"}, {"value", 0.25}});
  // The comparison has a tolerance because the sound server stores volumes in integer steps, so
  // 0.25 may not come back exactly.
  EXPECT_NEAR(reply.json()["mac"]["volume"].get<double>(), 0.25, 0.001);
  reply = post("/api/level", {{"target", "mac"}, {"kind", "mute"}, {"value", true}});
  EXPECT_EQ(reply.json()["mac"]["muted"], true);
  reply = post("/api/level", {{"target", "mac"}, {"kind", "mute"}, {"value", 0}});
  EXPECT_EQ(reply.json()["mac"]["muted"], false);
  // Muting first makes the next request telling: a mute without a value counts as 0 and therefore
  // unmutes, where a volume without a value is refused.
  post("/api/level", {{"target", "mac"}, {"kind", "mute"}, {"value", 1}});
  reply = post("/api/level", {{"target", "mac"}, {"kind", "mute"}});
  EXPECT_EQ(reply.json()["mac"]["muted"], false);

  // "mac" with brightness matches neither Mac case and is then looked up as a monitor id, which
  // finds nothing. A quoted "0.5" is not a number, so it counts as missing.
  const json refused[] = {
      // Without a value the Mac's volume is left alone, as a monitor's would be.
      {{"target", "mac"}, {"kind", "volume"}},
      {{"target", "mac"}, {"kind", "brightness"}, {"value", 0.5}},
      {{"target", "desk"}, {"kind", "contrast"}, {"value", 0.5}},
      {{"target", "desk"}, {"kind", "volume"}, {"value", "0.5"}},
      {{"kind", "volume"}, {"value", 0.5}},
  };
  for (const auto& body : refused) {
    reply = post("/api/level", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json(), (json{{"error", "unknown target or kind"}})) << body;
  }
  // The volume is still the 0.25 set earlier, so the refused requests did not touch it.
  EXPECT_NEAR(monitors_->sound().main_output()->volume, 0.25, 0.001);
}

TEST_F(MonitorRoutesTest, PowerDisplaysAndLabels) {
  auto reply = post("/api/power", {{"monitor", "side"}, {"on", false}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json(), (json{{"error", "this monitor has no power control"}}));
  // An unknown or absent monitor answers 404 here, while the switch and label routes answer 400
  // for it.
  for (const json& body : {json{{"monitor", "attic"}, {"on", false}}, json{{"on", false}}}) {
    reply = post("/api/power", body);
    EXPECT_EQ(reply.status, 404) << body;
    EXPECT_EQ(reply.json(), (json{{"error", "unknown monitor"}})) << body;
  }
  reply = post("/api/power", {{"monitor", "desk"}, {"on", false}});
  EXPECT_EQ(monitor(reply, 0)["powerOn"], false);
  // "no" is a string, not a boolean, so the default of true applies and the monitor, just switched
  // off, comes back on.
  reply = post("/api/power", {{"monitor", "desk"}, {"on", "no"}});
  EXPECT_EQ(monitor(reply, 0)["powerOn"], true);

  // An empty body also falls back to true, which makes this a wake request.
  reply = send("POST", "/api/displays");
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(power_.activities(), 1);
  EXPECT_EQ(reply.json()["displaysOn"], true);
  // The answer comes once the displays have gone to sleep, and says so.
  reply = post("/api/displays", {{"on", false}});
  EXPECT_EQ(power_.sleeps(), 1);
  EXPECT_EQ(reply.json()["displaysOn"], false);
  std::string log = home_.logText();
  EXPECT_NE(log.find("web: displays wake\n"), std::string::npos);
  EXPECT_NE(log.find("web: displays sleep\n"), std::string::npos);

  // Spaces around a label are trimmed. Index 1 is input 17, the second one configured.
  reply = post("/api/label", {{"monitor", "desk"}, {"input", 17}, {"label", " PS5 "}});
  EXPECT_EQ(monitor(reply, 0)["inputs"][1]["label"], "PS5");
  // Without a label the custom one is cleared, and the input shows its connector, HDMI 1, not the
  // label Console it was configured with.
  reply = post("/api/label", {{"monitor", "desk"}, {"input", 17}});
  EXPECT_EQ(monitor(reply, 0)["inputs"][1]["label"], "HDMI 1");
  for (const json& body : {json{{"monitor", "desk"}, {"input", 18}, {"label", "x"}},
                           json{{"monitor", "desk"}, {"label", "x"}}}) {
    reply = post("/api/label", body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.json(), (json{{"error", "unknown monitor or input"}}));
  }
}

}  // namespace
}  // namespace tavlo
