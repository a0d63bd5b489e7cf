/*
 * Tests the PulseAudio devices against a private server, using pactl as an independent witness of
 * what the server holds. PulseTest starts the server before each test, and PulseDevicesTest then
 * loads extra devices and fixes the defaults. The transport rules are tested on plain property
 * maps and need no server. The last test points the client at a socket that does not exist and
 * expects empty results.
 */
#include "platform/sound/sound.h"

#include <stdlib.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/services/pulse.h"

namespace platform::sound {
namespace {

// What `pactl` says of the test's server.
std::string pactl(std::vector<std::string> arguments) {
  tavlo::RunOptions options;
  options.capture_output = true;
  options.limit = std::chrono::seconds(5);
  auto run = tavlo::run_program_capturing("/usr/bin/pactl", arguments, options);
  // A failed run gives an empty string, which the expectations on its text then report as a
  // mismatch.
  return run ? run->output : "";
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server_.start();
    // A fatal failure during set-up makes the framework skip the test body, so no test runs
    // without its server.
    ASSERT_TRUE(started) << started.error().message;
    devices_ = create_pulse();
  }

  // Members are destroyed in reverse order, so the devices go before the server they talk to.
  tavlo::test_services::PrivatePulse server_;
  std::unique_ptr<SoundDevices> devices_;
};

TEST_F(PulseTest, TheMainOutputIsTheDefaultSinkByItsDescription) {
  auto output = devices_->main_output();
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->name.empty());
  // The newline at the end makes the whole description match, not just the beginning of a longer
  // one.
  EXPECT_NE(pactl({"list", "sinks"}).find("Description: " + output->name + "\n"),
            std::string::npos);
  EXPECT_DOUBLE_EQ(output->volume, 1.0);
  EXPECT_FALSE(output->muted);
}

TEST_F(PulseTest, TheMainVolumeIsClampedAndAnythingAboveZeroUnmutes) {
  struct Case {
    double asked;
    double set;
    bool mutedAfter;
  };
  // Values are clamped first and the mute follows the result: 1.7 becomes 1.0 and unmutes, while
  // -0.3 becomes 0.0 and leaves the mute on.
  const Case cases[] = {{0.25, 0.25, false},
                        {1.7, 1.0, false},
                        {-0.3, 0.0, true},
                        {0.0, 0.0, true},
                        {0.5, 0.5, false}};
  for (const auto& c : cases) {
    // Muting before every case means that a sink found unmuted afterwards was unmuted by the
    // volume call.
    devices_->set_main_muted(true);
    devices_->set_main_volume(c.asked);
    auto output = devices_->main_output();
    ASSERT_TRUE(output);
    // The server keeps volumes in steps of 1/65536, so a value may come back slightly rounded.
    EXPECT_NEAR(output->volume, c.set, 0.001) << c.asked;
    EXPECT_EQ(output->muted, c.mutedAfter) << c.asked;
  }
  devices_->set_main_muted(false);
  EXPECT_FALSE(devices_->main_output()->muted);
  EXPECT_NE(pactl({"get-sink-mute", "@DEFAULT_SINK@"}).find("Mute: no"), std::string::npos);
}

TEST(TransportKind, FollowsTheDevicesBusDriverProfileAndClass) {
  using Properties = std::map<std::string, std::string>;
  struct Case {
    Properties properties;
    const char* transport;
  };
  // Several cases hold properties that match more than one rule, which pins the order of the
  // rules: "usb" wins over the internal form factor, and an "hdmi" profile wins over the "pci"
  // bus. Matching is case-sensitive, so "USB" falls through to "other".
  const Case cases[] = {
      {{{"device.api", "raop"}, {"device.class", "sound"}}, "airplay"},
      {{{"device.api", "bluez"}, {"device.bus", "bluetooth"}}, "bluetooth"},
      {{{"device.bus", "bluetooth"}}, "bluetooth"},
      {{{"device.bus", "usb"}, {"device.api", "alsa"}, {"device.form_factor", "internal"}}, "usb"},
      {{{"device.bus", "pci"}, {"device.profile.name", "hdmi-stereo-extra1"}}, "display"},
      {{{"device.bus", "pci"}, {"device.profile.name", "analog-stereo"}}, "builtin"},
      {{{"device.form_factor", "internal"}}, "builtin"},
      {{{"device.class", "abstract"}}, "virtual"},
      {{{"device.class", "filter"}}, "virtual"},
      {{{"device.bus", "firewire"}}, "other"},
      {{{"device.bus", "USB"}}, "other"},
      {{}, "other"},
  };
  for (const auto& c : cases) {
    auto transport = transport_kind([&](std::string_view key) -> std::optional<std::string> {
      auto found = c.properties.find(std::string(key));
      if (found == c.properties.end()) return std::nullopt;
      return found->second;
    });
    EXPECT_EQ(transport, c.transport) << ::testing::PrintToString(c.properties);
  }
}

// Outputs and inputs of a server with null devices dressed as a machine's: a USB output beside the
// default null sink, a Bluetooth microphone and a null source.
class PulseDevicesTest : public PulseTest {
 protected:
  void SetUp() override {
    // The base set-up has to come first, because it starts the server the modules are loaded into.
    PulseTest::SetUp();
    // The inner single quotes keep each property list, which contains spaces, together as one
    // module argument. The microphone's master is the monitor of the sink "tavlo".
    for (const auto& module : std::vector<std::vector<std::string>>{
             {"module-null-sink", "sink_name=desk",
              "sink_properties='device.description=Desk device.bus=usb device.class=sound'"},
             // A null source takes no properties: the microphone is a remapped sink monitor.
             {"module-remap-source", "source_name=mic", "master=tavlo.monitor",
              "source_properties='device.description=Mic device.bus=bluetooth "
              "device.class=sound'"},
             {"module-null-source", "source_name=line", "description=Line"}}) {
      auto loaded = server_.load_module(module);
      ASSERT_TRUE(loaded) << loaded.error().message;
    }
    // The server moves its defaults to devices it ranks higher as they come: set them as a
    // machine's were.
    pactl({"set-default-sink", "tavlo"});
    // With "line" as the default, the microphone starts out not current, so a later switch to it
    // can be seen.
    pactl({"set-default-source", "line"});
  }

  // Flattens each device to text such as "desk|Desk|usb", with "|current" added for the default,
  // so that one comparison covers order, fields and default.
  static std::vector<std::string> described(const std::vector<Device>& devices) {
    std::vector<std::string> out;
    for (const auto& d : devices) {
      out.push_back(d.uid + "|" + d.name + "|" + d.transport + (d.current ? "|current" : ""));
    }
    return out;
  }
};

TEST_F(PulseDevicesTest, ListsSinksAndSourcesButNoMonitorsWithTheDefaultsCurrent) {
  // The null sink counts as virtual by its device class, while "desk" is also a null sink but
  // carries a USB bus, whose rule comes earlier.
  EXPECT_EQ(described(devices_->devices(Direction::output)),
            (std::vector<std::string>{"tavlo|Null Output|virtual|current", "desk|Desk|usb"}));
  // No sink's monitor is an input.
  EXPECT_EQ(described(devices_->devices(Direction::input)),
            (std::vector<std::string>{"mic|Mic|bluetooth", "line|Line|virtual|current"}));
}

TEST_F(PulseDevicesTest, SwitchesTheDefaultsOnlyToDevicesOfThatDirection) {
  EXPECT_TRUE(devices_->set_default(Direction::output, "desk"));
  EXPECT_EQ(pactl({"get-default-sink"}), "desk\n");
  EXPECT_TRUE(devices_->set_default(Direction::input, "mic"));
  EXPECT_EQ(pactl({"get-default-source"}), "mic\n");
  // The positions are those of the listing test: a new default moves the mark, not the order of
  // the devices.
  EXPECT_EQ(described(devices_->devices(Direction::output))[1], "desk|Desk|usb|current");
  EXPECT_EQ(described(devices_->devices(Direction::input))[0], "mic|Mic|bluetooth|current");

  // Refused in turn are a source as output, a sink as input, a sink's monitor as input, a display
  // name given in place of the uid, and an empty uid.
  for (auto [direction, uid] :
       std::vector<std::pair<Direction, std::string>>{{Direction::output, "mic"},
                                                      {Direction::input, "desk"},
                                                      {Direction::input, "tavlo.monitor"},
                                                      {Direction::output, "Desk"},
                                                      {Direction::output, ""}}) {
    EXPECT_FALSE(devices_->set_default(direction, uid)) << uid;
  }
  // The refused requests must leave the defaults set earlier in this test untouched.
  EXPECT_EQ(pactl({"get-default-sink"}), "desk\n");
  EXPECT_EQ(pactl({"get-default-source"}), "mic\n");
}

TEST(SoundWithoutAServer, HasNoMainOutputAndChangesNothing) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  // Creating the object opens no connection, so it succeeds without a server. Each call below then
  // fails to connect by itself and gives its empty result.
  auto devices = create_pulse();
  EXPECT_FALSE(devices->main_output());
  EXPECT_TRUE(devices->devices(Direction::output).empty());
  EXPECT_FALSE(devices->set_default(Direction::output, "tavlo"));
  // The setters return nothing, so the check here is that they come back without a server.
  devices->set_main_volume(0.5);
  devices->set_main_muted(true);
  EXPECT_FALSE(create_stand_in()->main_output());
}

}  // namespace
}  // namespace platform::sound
