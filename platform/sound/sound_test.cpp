#include "platform/sound/sound.h"

#include <stdlib.h>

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
  return run ? run->output : "";
}

class PulseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = server_.start();
    ASSERT_TRUE(started) << started.error().message;
    devices_ = create_pulse();
  }

  tavlo::test_services::PrivatePulse server_;
  std::unique_ptr<SoundDevices> devices_;
};

TEST_F(PulseTest, TheMainOutputIsTheDefaultSinkByItsDescription) {
  auto output = devices_->main_output();
  ASSERT_TRUE(output);
  EXPECT_FALSE(output->name.empty());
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
  const Case cases[] = {{0.25, 0.25, false},
                        {1.7, 1.0, false},
                        {-0.3, 0.0, true},
                        {0.0, 0.0, true},
                        {0.5, 0.5, false}};
  for (const auto& c : cases) {
    devices_->set_main_muted(true);
    devices_->set_main_volume(c.asked);
    auto output = devices_->main_output();
    ASSERT_TRUE(output);
    EXPECT_NEAR(output->volume, c.set, 0.001) << c.asked;
    EXPECT_EQ(output->muted, c.mutedAfter) << c.asked;
  }
  devices_->set_main_muted(false);
  EXPECT_FALSE(devices_->main_output()->muted);
  EXPECT_NE(pactl({"get-sink-mute", "@DEFAULT_SINK@"}).find("Mute: no"), std::string::npos);
}

TEST(SoundWithoutAServer, HasNoMainOutputAndChangesNothing) {
  ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
  auto devices = create_pulse();
  EXPECT_FALSE(devices->main_output());
  devices->set_main_volume(0.5);
  devices->set_main_muted(true);
  EXPECT_FALSE(create_stand_in()->main_output());
}

}  // namespace
}  // namespace platform::sound
