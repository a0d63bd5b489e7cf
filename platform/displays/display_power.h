#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Whether the displays sleep, putting them to sleep and waking them, and how long the local user
// has left the machine alone: what power management and the display system tell on a Mac.
namespace platform::displays {

// One online display as the display system reports it.
struct DisplayState {
  uint32_t vendor = 0;  // the EDID manufacturer id; 0 when the display gives none
  uint32_t model = 0;   // the EDID product code
  bool asleep = false;
};

// Thread-safe. Selection happens once, at the first call of `shared()` (see `create()`).
class DisplayPower {
 public:
  virtual ~DisplayPower() = default;

  // The online displays, at most 16.
  virtual std::vector<DisplayState> online() = 0;
  // Declares local user activity: sleeping displays wake, and the idle time starts over.
  virtual void declare_user_activity() = 0;
  // Puts the displays to sleep now.
  virtual void sleep_now() = 0;
  // Seconds since the last local input event of any kind; nothing when the system does not say.
  virtual std::optional<double> seconds_since_input() = 0;
  // `observer(awake)` runs on every change of the displays' sleep, on a thread of the facility;
  // a later call replaces the observer.
  virtual void observe(std::function<void(bool awake)> observer) = 0;
  // How sleep is done here, for the log: "dpms", "recorded".
  virtual std::string how() const = 0;

  static DisplayPower& shared();
  // The X server of DISPLAY when it opens: its DPMS when the server has it, otherwise a sleep
  // state recorded here, since a server without DPMS (Xvfb) has no display to turn off. Without
  // an X server, the stand-in. `TAVLO_DISPLAY_POWER=stand-in` selects the stand-in (tests).
  static std::unique_ptr<DisplayPower> create();
};

// The X server `display` (DISPLAY when empty); null when it cannot be opened.
std::unique_ptr<DisplayPower> create_x11(const std::string& display);
// No displays and no idle time; sleep and wake are recorded and observed.
std::unique_ptr<DisplayPower> create_stand_in();

// The vendor and model an EDID block names; nothing when it is shorter than its header.
std::optional<DisplayState> identify_edid(const std::string& edid);

}  // namespace platform::displays
