/*
 * Supplies a display power object that touches no real display: sleep and declared activity only
 * flip a RecordedSleep, which passes the state to the observer. The display list and the idle time
 * stay empty whatever was recorded.
 */
#include "platform/displays/display_power.h"
#include "platform/displays/recorded_sleep.h"

namespace platform::displays {
namespace {

class StandIn final : public DisplayPower {
 public:
  std::vector<DisplayState> online() override { return {}; }
  void declare_user_activity() override { sleep_.set(false); }
  void sleep_now() override { sleep_.set(true); }
  std::optional<double> seconds_since_input() override { return std::nullopt; }
  void observe(std::function<void(bool awake)> observer) override {
    sleep_.observe(std::move(observer));
  }
  std::string how() const override { return "recorded"; }

 private:
  RecordedSleep sleep_;
};

}  // namespace

std::unique_ptr<DisplayPower> create_stand_in() {
  return std::make_unique<StandIn>();
}

}  // namespace platform::displays
