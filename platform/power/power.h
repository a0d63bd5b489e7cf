#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/result.h"

namespace platform::power {

// The status a failed assertion reports when the power service gives none of its own (the
// general error of the macOS power API, which callers log as a signed number).
inline constexpr int32_t kGeneralError = -536870212;

// Power assertions that keep the machine from idle sleep (not the display) while they are held.
// Thread-safe.
//
// Selection happens once, at the first call of `shared()` (see `create()`).
class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;

  // Takes an assertion named `name`. Returns its identifier, or the failure with the status in
  // `Error::code`.
  virtual tavlo::Result<uint32_t> prevent_idle_sleep(const std::string& name) = 0;
  // Lets the assertion go; an unknown identifier is ignored.
  virtual void release(uint32_t id) = 0;
  // How many assertions this process holds.
  virtual std::size_t held_count() const = 0;

  static PowerAssertions& shared();
  // The systemd-logind idle inhibitor when logind answers on the system bus; otherwise nothing
  // can keep the machine awake and every assertion is refused with `kGeneralError`.
  // `TAVLO_POWER=stand-in` selects the stand-in instead (tests).
  static std::unique_ptr<PowerAssertions> create();
};

// The logind inhibitor, or nullptr when no logind answers on the system bus
// (`DBUS_SYSTEM_BUS_ADDRESS` names another bus).
std::unique_ptr<PowerAssertions> create_logind();
// Whether systemd-logind answers a Ping on the system bus (which also starts it where the bus
// can). Blocks for at most the bus's 5 s call limit.
bool logind_answers();
// The stand-in for tests: counts what it holds and keeps nothing awake. While
// `TAVLO_POWER_FAIL` holds a number, it refuses every new assertion with that status.
std::unique_ptr<PowerAssertions> create_stand_in();

}  // namespace platform::power
