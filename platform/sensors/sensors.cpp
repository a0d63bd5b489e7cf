/*
 * Picks the source at each open: a fixture named in the environment wins, and if it fails to open
 * there is no fallback to the machine.
 */
#include "platform/sensors/sensors.h"

#include <cstdlib>

namespace platform::sensors {
namespace {

const char* fixture(const char* variable) {
  const char* path = std::getenv(variable);
  // A variable set to nothing counts as unset.
  return path && *path ? path : nullptr;
}

}  // namespace

std::unique_ptr<TemperatureSensors> TemperatureSensors::open() {
  if (const char* path = fixture("TAVLO_HID_SENSORS")) return open_fixture_temperatures(path);
  return open_machine_temperatures();
}

std::unique_ptr<EnergyCounters> EnergyCounters::open() {
  if (const char* path = fixture("TAVLO_ENERGY_CHANNELS")) return open_fixture_energy(path);
  return open_machine_energy();
}

}  // namespace platform::sensors
