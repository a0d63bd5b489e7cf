#include "Mac/Sound/Sound.h"

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Core/testing/EventLoop.h"
#include "Mac/Files/testing/FileRoutesTesting.h"
#include "common/process.h"
#include "platform/sound/sound.h"
#include "tests/services/pulse.h"
#include "tests/support/temp_home.h"
#include "tests/support/wait.h"

namespace tavlo {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::string pactl(const std::vector<std::string>& arguments) {
  RunOptions options;
  options.capture_output = true;
  options.limit = 5s;
  auto run = run_program_capturing("/usr/bin/pactl", arguments, options);
  return run ? run->output : "";
}

// The routes on a local API of the test's own, over a sound server of the test's own whose null
// devices stand in for a machine's: the default null sink "tavlo" ("Null Output"), a USB output
// "Desk", an output and an input both named in lower case ("headset", a device the system shows
// as an output and an input), and a Bluetooth microphone "Mic".
class SoundRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensureApplication();
    auto started = pulse_.start();
    ASSERT_TRUE(started) << started.error().message;
    for (const auto& module : std::vector<std::vector<std::string>>{
             {"module-null-sink", "sink_name=desk",
              "sink_properties='device.description=Desk device.bus=usb device.class=sound'"},
             {"module-null-sink", "sink_name=headset-out",
              "sink_properties='device.description=headset device.bus=usb device.class=sound'"},
             // Null sources take no properties: the inputs are remapped sink monitors.
             {"module-remap-source", "source_name=headset-in", "master=headset-out.monitor",
              "source_properties='device.description=headset device.bus=usb device.class=sound'"},
             {"module-remap-source", "source_name=mic", "master=desk.monitor",
              "source_properties='device.description=Mic device.bus=bluetooth "
              "device.class=sound'"}}) {
      auto loaded = pulse_.load_module(module);
      ASSERT_TRUE(loaded) << loaded.error().message;
    }
    // The server moves its defaults to devices it ranks higher as they come: set them as a
    // machine's were.
    pactl({"set-default-sink", "tavlo"});
    pactl({"set-default-source", "headset-in"});
    LocalAPI::Options api;
    api.port = loopback::kLocalApiPort;
    api.accessCode = [] { return std::string(testing::kFilesCode); };
    api_ = std::make_unique<LocalAPI>(api);
    Sound::registerRoutes(*api_, *devices_);
    api_->start();
    ASSERT_TRUE(testing::wait_for_port(loopback::kLocalApiPort));
  }

  testing::Reply send(const std::string& method, const std::string& body = "") {
    auto reply = std::async(std::launch::async, [&] {
      return testing::parseReply(
          testing::roundTrip(loopback::kLocalApiPort,
                             method + " /api/sound HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Access-Code: " +
                                 testing::kFilesCode + "\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body)
              .bytes);
    });
    while (reply.wait_for(5ms) != std::future_status::ready) QCoreApplication::processEvents();
    return reply.get();
  }

  // "uid|name|transport", with "|current" on the default device.
  static std::vector<std::string> described(const json& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
      out.push_back(r["uid"].get<std::string>() + "|" + r["name"].get<std::string>() + "|" +
                    r["transport"].get<std::string>() + (r["current"] == true ? "|current" : ""));
    }
    return out;
  }

  testing::TempHome home_;
  test_services::PrivatePulse pulse_;
  std::unique_ptr<platform::sound::SoundDevices> devices_ = platform::sound::create_pulse();
  std::unique_ptr<LocalAPI> api_;
};

TEST_F(SoundRoutesTest, ListsBothDirectionsByNameWithoutRegardToCase) {
  auto reply = send("GET");
  ASSERT_EQ(reply.status, 200);
  json state = reply.json();
  EXPECT_EQ(described(state["outputs"]),
            (std::vector<std::string>{"desk|Desk|usb", "headset-out|headset|usb",
                                      "tavlo|Null Output|virtual|current"}));
  // No sink's monitor is an input.
  EXPECT_EQ(described(state["inputs"]),
            (std::vector<std::string>{"headset-in|headset|usb|current", "mic|Mic|bluetooth"}));
  EXPECT_EQ(state["inputPinned"], false);
}

TEST_F(SoundRoutesTest, SwitchesTheOutputThenTheInputAndStopsAtTheFirstUnknownDevice) {
  struct Case {
    const char* body;
    int status;
    const char* error;  // empty on success
    const char* sinkAfter;
    const char* sourceAfter;
  };
  const Case cases[] = {
      {R"({})", 200, "", "tavlo", "headset-in"},
      {R"({"output":"desk","input":"mic"})", 200, "", "desk", "mic"},
      // A microphone is no output, a sink's monitor no input, and uids match exactly.
      {R"({"output":"mic"})", 404, "that output isn't connected", "desk", "mic"},
      {R"({"input":"desk.monitor"})", 404, "that input isn't connected", "desk", "mic"},
      {R"({"output":"Desk"})", 404, "that output isn't connected", "desk", "mic"},
      // An unknown output keeps a good input from being applied...
      {R"({"output":"gone","input":"headset-in"})", 404, "that output isn't connected", "desk",
       "mic"},
      // ...but a good output is applied before an unknown input is refused.
      {R"({"output":"headset-out","input":"gone"})", 404, "that input isn't connected",
       "headset-out", "mic"},
      // Values that are not texts change nothing.
      {R"({"output":7,"input":null})", 200, "", "headset-out", "mic"},
      {R"(["desk"])", 200, "", "headset-out", "mic"},
  };
  for (const auto& c : cases) {
    auto reply = send("POST", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    if (*c.error) {
      EXPECT_EQ(reply.json(), json({{"error", c.error}})) << c.body;
    } else {
      auto outputs = reply.json()["outputs"];
      auto current = std::find_if(outputs.begin(), outputs.end(),
                                  [](const json& r) { return r["current"] == true; });
      ASSERT_NE(current, outputs.end()) << c.body;
      EXPECT_EQ((*current)["uid"], c.sinkAfter) << c.body;
    }
    EXPECT_EQ(pactl({"get-default-sink"}), std::string(c.sinkAfter) + "\n") << c.body;
    EXPECT_EQ(pactl({"get-default-source"}), std::string(c.sourceAfter) + "\n") << c.body;
  }
  auto log = home_.logText();
  EXPECT_NE(log.find("  output → Desk\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  input → Mic\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  output → headset\n"), std::string::npos) << log;
}

TEST(SoundWithoutDevices, ListsNothingAndRefusesEverySwitch) {
  auto devices = platform::sound::create_stand_in();
  EXPECT_EQ(Sound::json(*devices).dump(), R"({"outputs":[],"inputs":[],"inputPinned":false})");
  APIRequest request;
  request.body = R"({"output":"tavlo"})";
  auto reply = Sound::set(request, *devices);
  EXPECT_EQ(reply.status, 404);
  EXPECT_EQ(reply.body, R"({"error":"that output isn't connected"})");
}

}  // namespace
}  // namespace tavlo
