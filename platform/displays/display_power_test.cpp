#include "platform/displays/display_power.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/capture/testing/xvfb.h"
#include "tests/support/wait.h"

namespace platform::displays {
namespace {

using namespace std::chrono_literals;
using tavlo::testing::eventually;

// What an observer was told, in order.
struct Told {
  // Guards `awake`, since an observer may be called on another thread than the one that reads
  // seen().
  std::mutex mutex;
  std::vector<bool> awake;

  std::function<void(bool)> observer() {
    return [this](bool on) {
      std::lock_guard guard(mutex);
      awake.push_back(on);
    };
  }
  std::vector<bool> seen() {
    std::lock_guard guard(mutex);
    return awake;
  }
};

// Takes ints so that values such as 0xFF can be listed without a narrowing error where char is
// signed.
std::string edid(std::initializer_list<int> bytes) {
  std::string block;
  for (int b : bytes) block.push_back(char(b));
  return block;
}

TEST(IdentifyEdid, ReadsTheManufacturerBigEndianAndTheProductLittleEndian) {
  auto header = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};
  // The vendor is 0x34 << 8 | 0x56 = 0x3456 and the model 0x35 | 0x12 << 8 = 0x1235. With eleven
  // bytes, as below, the product code is cut short and there is no identity.
  std::string block = edid(header) + edid({0x34, 0x56, 0x35, 0x12});
  auto identity = identify_edid(block);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->vendor, 0x3456u);
  EXPECT_EQ(identity->model, 0x1235u);
  EXPECT_FALSE(identify_edid(edid(header) + edid({0x34, 0x56, 0x35})));
  EXPECT_FALSE(identify_edid(""));
}

TEST(StandIn, HasNoDisplaysNorIdleTimeAndRecordsSleepForItsObserver) {
  auto power = create_stand_in();
  Told told;
  power->observe(told.observer());
  EXPECT_TRUE(power->online().empty());
  EXPECT_FALSE(power->seconds_since_input());
  power->sleep_now();
  power->sleep_now();
  power->declare_user_activity();
  // The second sleep_now() changes nothing and so is not told, which leaves one false and one
  // true.
  EXPECT_EQ(told.seen(), (std::vector<bool>{false, true}));
  EXPECT_EQ(power->how(), "recorded");
}

// A client of the test's X server that moves the pointer as a real input device would.
class FakeInput {
 public:
  explicit FakeInput(const std::string& display)
      : connection_(xcb_connect(display.c_str(), nullptr)) {}
  ~FakeInput() { xcb_disconnect(connection_); }
  void move(int x, int y) {
    auto* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    xcb_test_fake_input(connection_, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, screen->root,
                        int16_t(x), int16_t(y), 0);
    // Waiting for a reply sends the buffered motion and returns only after the server has handled
    // it, since it answers a client's requests in order.
    free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_connection_t* connection_;
};

class X11DisplayPowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = capture::testing::Xvfb::start(640, 480);
    ASSERT_TRUE(started) << started.error().message;
    xvfb_ = std::move(*started);
    power_ = create_x11(xvfb_->display());
    ASSERT_TRUE(power_);
  }

  // Declared before `power_` so that it is destroyed after it: the connection closes while the
  // server still runs.
  std::unique_ptr<capture::testing::Xvfb> xvfb_;
  std::unique_ptr<DisplayPower> power_;
};

TEST_F(X11DisplayPowerTest, WithoutDpmsTheServersDisplaysSleepAndWakeAsRecorded) {
  if (power_->how() == "dpms") GTEST_SKIP() << "this X server turns displays off itself";
  Told told;
  power_->observe(told.observer());
  auto displays = power_->online();
  ASSERT_EQ(displays.size(), 1u);
  EXPECT_FALSE(displays[0].asleep);
  // Xvfb's screen has no EDID.
  EXPECT_EQ(displays[0].vendor, 0u);

  power_->sleep_now();
  EXPECT_TRUE(power_->online()[0].asleep);
  power_->declare_user_activity();
  EXPECT_FALSE(power_->online()[0].asleep);
  EXPECT_EQ(told.seen(), (std::vector<bool>{false, true}));
}

TEST_F(X11DisplayPowerTest, IdleTimeGrowsUntilInputOrDeclaredActivityStartsItOver) {
  FakeInput input(xvfb_->display());
  input.move(10, 10);
  auto idle = power_->seconds_since_input();
  ASSERT_TRUE(idle);
  EXPECT_LT(*idle, 5.0);

  auto idleFor = [&](double seconds) {
    return eventually([&] { return power_->seconds_since_input().value_or(0) >= seconds; });
  };
  // Idle time must first reach 0.3 s, so that a later reading below 0.3 means the count started
  // over.
  ASSERT_TRUE(idleFor(0.3));
  input.move(20, 20);
  EXPECT_LT(*power_->seconds_since_input(), 0.3);

  ASSERT_TRUE(idleFor(0.3));
  power_->declare_user_activity();
  EXPECT_LT(*power_->seconds_since_input(), 0.3);
}

}  // namespace
}  // namespace platform::displays
