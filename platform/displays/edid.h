#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

// What a monitor says of itself in its EDID, and the displays of the X server known by it. The
// display system of a Mac names a screen after the monitor's product name; an X server names it
// after the connector ("DP-1", "HDMI-A-1"), which says nothing of the monitor plugged into it. The
// monitor's own name, which the monitor settings are keyed by, is in the EDID of the connector's
// output.
namespace platform::displays {

struct EdidIdentity {
  uint32_t vendor = 0;  // the manufacturer id
  uint32_t model = 0;   // the product code
  // The monitor name descriptor (0xFC), trimmed; empty when the EDID has none.
  std::string name;
  // The serial number descriptor (0xFF), trimmed, else the serial number field in decimal; empty
  // when the EDID gives neither. Tells two monitors of one model apart.
  std::string serial;

  bool operator==(const EdidIdentity&) const = default;
};

// The identity an EDID base block gives; nothing when it is shorter than a block or lacks the
// EDID header.
std::optional<EdidIdentity> read_edid(std::string_view edid);

// The EDID identity of each display of the X server DISPLAY names whose output has an EDID, by
// display id (the id the screen capture and the input use). Empty without an X server.
std::map<uint32_t, EdidIdentity> display_identities();

// Tests: EDIDs of displays that have no output of their own (the monitors a test X server is cut
// into), by display id; they count as those outputs' EDIDs. Nothing forgets them. Thread-safe.
void set_edids_for_testing(std::optional<std::map<uint32_t, std::string>> edids);

}  // namespace platform::displays
