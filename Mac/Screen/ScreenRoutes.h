#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Mac/API/LocalAPI.h"
#include "Mac/Screen/StreamHooks.h"

namespace tavlo {

class VirtualScreen;

// The screen's routes outside a live stream: the displays and the application windows, input
// batches and their statistics, a test pattern flashed on a display, single JPEG pictures of a
// display or a window (answering 304 while the picture has not changed), and the phone's own
// virtual display.
//
// Every handler runs on the local API's blocking pool and opens its own connection to the
// screen; the input statistics sit behind their own lock, which also orders the batches, and the
// capture inventory cache behind another. The test pattern lives on the GUI thread.
class ScreenRoutes {
 public:
  // A monitor of the monitor settings, as the display list labels displays with it.
  struct ConfiguredMonitor {
    std::optional<uint32_t> display;  // the display the monitor controller paired it with
    std::string name;
    std::string role;
  };

  // What the routes read of the rest of the app. An empty function reads as "no" or "none".
  struct Sources {
    // Remote access paused by the user: the gated routes answer 423.
    std::function<bool()> paused;
    // Where input batches go.
    std::function<std::shared_ptr<StreamInput>()> input;
    std::function<bool()> accessibility;
    std::function<bool()> screenRecording;
    // The configured monitors, in the settings' order.
    std::function<std::vector<ConfiguredMonitor>()> monitors;
    // The display away mode has parked.
    std::function<std::optional<uint32_t>()> parkedDisplay;
    // The phone's own display, which the virtual display routes make, describe and remove.
    VirtualScreen* virtualScreen = nullptr;
    // A picture was asked for outside any viewing session: the displays woken for the phone may
    // go back to sleep.
    std::function<void()> pictureOutsideSession;
  };

  static void registerRoutes(LocalAPI& api, Sources sources);

  // The visible application windows, front to back: {"id", "title", "app", "x", "y", "w", "h"}
  // and, when known, "appPath" and "display" (the display holding the window's centre). Windows
  // smaller than 80 x 60 and the app's own windows are left out, and so are windows that belong to
  // no application of the desktop.
  static nlohmann::ordered_json windowList();

  // The size of a picture of a `width` x `height` pixel source under a width cap and a pixel
  // budget: never enlarged, each side cut to whole pixels and at least 16.
  struct PictureSize {
    int width = 0;
    int height = 0;
    bool operator==(const PictureSize&) const = default;
  };
  static PictureSize pictureSize(double width, double height, double maxWidth, double budget);
  // The entity tag of a picture: its size, the JPEG quality in percent and the first 12 bytes of
  // the SHA-256 of its pixels.
  static std::string fingerprint(int width, int height, double quality, std::string_view pixels);
  // How many 1/60 s ticks a test pattern of `seconds` lasts (0.5 to 30 s).
  static int patternTicks(std::optional<double> seconds);

  // Clears the input statistics and the capture inventory cache.
  static void resetForTesting();
};

}  // namespace tavlo
