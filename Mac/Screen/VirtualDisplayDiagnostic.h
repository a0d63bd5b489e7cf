#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "platform/displays/display_power.h"
#include "platform/displays/displays.h"

namespace tavlo {

// A diagnostic run that answers whether a display of the app's own keeps working, and can be
// captured, while the real displays sleep and while they are switched off. It adds a test display
// (not the phone's), asks for the real displays' sleep, captures the test display, asks for the
// real displays to be switched off, captures again, counts the windows on the test display,
// switches the real displays on again and writes a report: every step with all displays'
// states, and the two screenshots, into Library/Logs/Tavlo-vdtest in the home folder.
//
// Here the displays are RandR monitors. Sleep goes through the display power facility (DPMS where
// the server has it), and each display's "asleep" is what that facility then says; the test
// display, which no monitor shows, never sleeps. A real display is switched off through RandR
// where it is an output of its own; one the server cannot switch stays on, and the step says which
// and why. Only displays that really went off are switched on again.
//
// One run at a time (`running_`); a run takes a little over 21.5 s, mostly waiting.
class VirtualDisplayDiagnostic {
 public:
  static constexpr const char* kName = "Tavlo Remote";
  static constexpr int kWidth = 1920;
  static constexpr int kHeight = 1080;

  struct Options {
    // Default: `platform::displays::Displays::open()`.
    std::function<tavlo::Result<std::unique_ptr<platform::displays::Displays>>()> open;
    // Pauses the run; default: sleeps.
    std::function<void(std::chrono::milliseconds)> wait;
    // Default: `log`.
    std::function<void(const std::string&)> log;
    // Puts the displays to sleep and tells whether they sleep. Default: the platform's shared one.
    platform::displays::DisplayPower* power = nullptr;
  };

  static VirtualDisplayDiagnostic& shared();
  VirtualDisplayDiagnostic();
  explicit VirtualDisplayDiagnostic(Options options);

  // The result map: {"started", "steps", "after", "virtualRemoved"} on a full run, with "error"
  // when the test display could not be made; {"error": "already running"} alone during a run.
  nlohmann::json run();

  // The mean brightness (0 to 1, 2 decimals) of every 20th pixel in both directions of an RGB
  // picture; 0 when there is none.
  static double brightness(int width, int height, const std::function<uint32_t(int, int)>& rgbAt);

 private:
  Options options_;
  std::atomic<bool> running_{false};
};

}  // namespace tavlo
