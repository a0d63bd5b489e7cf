#include "platform/power/power.h"

#include <cstdlib>
#include <cstring>

namespace platform::power {
namespace {

// Where no power service answers: an assertion would keep nothing awake, so none is granted.
class NoPowerService : public PowerAssertions {
 public:
  tavlo::Result<uint32_t> prevent_idle_sleep(const std::string&) override {
    return tavlo::Error{"no power service (systemd-logind) answers on the system bus",
                        kGeneralError};
  }
  void release(uint32_t) override {}
  std::size_t held_count() const override { return 0; }
};

}  // namespace

std::unique_ptr<PowerAssertions> PowerAssertions::create() {
  const char* forced = std::getenv("TAVLO_POWER");
  if (forced && std::strcmp(forced, "stand-in") == 0) return create_stand_in();
  if (auto logind = create_logind()) return logind;
  return std::make_unique<NoPowerService>();
}

PowerAssertions& PowerAssertions::shared() {
  // Initialized once even when threads race here; later changes to `TAVLO_POWER` have no effect on
  // it.
  static const std::unique_ptr<PowerAssertions> instance = create();
  return *instance;
}

}  // namespace platform::power
