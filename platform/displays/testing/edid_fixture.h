#pragma once

#include <cstdint>
#include <map>
#include <string>

// Test help: monitors that say who they are, as a real monitor does through its EDID.
namespace platform::displays::testing {

// An EDID base block naming the monitor `name` with the serial number `serial`, checksummed.
std::string make_edid(const std::string& name, const std::string& serial, uint16_t vendor = 0x10AC,
                      uint16_t model = 0xA0C4);

// Gives the RandR monitors of the X server DISPLAY names these EDIDs, by monitor name ("DP-1"),
// until the object goes: a monitor made of an output gets the EDID as that output's property, as
// a real server holds it; one made of no output (the rest of a test server's screen) gets it as
// its display's EDID.
class MonitorEdids {
 public:
  explicit MonitorEdids(const std::map<std::string, std::string>& byMonitor);
  ~MonitorEdids();
  MonitorEdids(const MonitorEdids&) = delete;
  MonitorEdids& operator=(const MonitorEdids&) = delete;
};

}  // namespace platform::displays::testing
