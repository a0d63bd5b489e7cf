/*
 * Tests whether a virtual display keeps giving a picture while the real displays sleep or are
 * switched off. One blocking `run` adds the display, puts the displays to sleep, disables the real
 * ones, enables them again and removes the test display. After each stage it logs a line and
 * stores a step with the state of the displays; captures are saved as PNG files next to the JSON
 * report. Opening displays, waiting, logging and power go through `options_`, so a caller can
 * replace them.
 */
#include "Mac/Screen/VirtualDisplayDiagnostic.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Core/ImageEncoding.h"
#include "Mac/Displays/Displays.h"
#include "Mac/Screen/Snapshot.h"
#include "common/clock.h"
#include "common/files.h"
#include "platform/capture/capture.h"

namespace tavlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kShotWidth = 960;
constexpr int kShotHeight = 540;
constexpr int kSampleStep = 20;

std::string folder() {
  return home_dir() + "/Library/Logs/Tavlo-vdtest";
}

// UTC whatever the Mac's time zone, which is why the offset is a fixed +0000. The text takes 25
// characters, well within the buffer.
std::string startedText() {
  std::time_t now = std::chrono::system_clock::to_time_t(Clock::get().wall_now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

// Every display with its state, in the order the server lists them. A display switched off
// leaves the list; the real ones sleep as `asleep` says, the test display never does.
json displayEntries(bool asleep, std::optional<uint32_t> test) {
  // Stays an empty array when the screen or its content can't be read, so a step is still
  // recorded.
  json entries = json::array();
  auto screen = platform::capture::Screen::open();
  if (!screen) return entries;
  auto content = (*screen)->content();
  if (!content) return entries;
  for (const auto& display : content->displays) {
    const auto& b = display.bounds;
    entries.push_back({{"id", display.id},
                       {"asleep", asleep && test != display.id},
                       {"active", true},
                       {"main", display.main},
                       {"frame", {b.x, b.y, b.width, b.height}}});
  }
  return entries;
}

// The application windows whose centre lies on the display.
int windowsOn(uint32_t display) {
  auto screen = platform::capture::Screen::open();
  if (!screen) return 0;
  auto content = (*screen)->content();
  if (!content) return 0;
  std::optional<Rect> bounds;
  for (const auto& d : content->displays) {
    if (d.id == display) bounds = d.bounds;
  }
  if (!bounds) return 0;
  int count = 0;
  for (const auto& window : content->windows) {
    const auto& f = window.bounds;
    // The centre decides, so a window across two displays isn't counted for both: one at x 100 and
    // 400 wide is judged by x 300.
    if (window.on_screen && bounds->contains({f.x + f.width * 0.5, f.y + f.height * 0.5})) ++count;
  }
  return count;
}

// Returns either `error` or `brightness`, never both, so a failed capture becomes part of the
// report and doesn't end the run. `name` is the PNG's file name without its extension; if encoding
// fails, the brightness is still reported.
json capture(uint32_t display, const std::string& name) {
  auto screen = platform::capture::Screen::open();
  if (!screen) return {{"error", screen.error().message}};
  auto content = (*screen)->content();
  if (!content) return {{"error", content.error().message}};
  bool shareable = std::any_of(content->displays.begin(), content->displays.end(),
                               [&](const auto& d) { return d.id == display; });
  if (!shareable) return {{"error", "not shareable"}};
  platform::capture::StreamConfig config;
  config.display = display;
  QImage image;
  if (auto taken = snapshot(**screen, config, kShotWidth, kShotHeight, image); !taken) {
    return {{"error", taken.error().message}};
  }
  if (auto png = pngData(image)) {
    std::ofstream(folder() + "/" + name + ".png", std::ios::binary | std::ios::trunc) << *png;
  }
  double mean = VirtualDisplayDiagnostic::brightness(
      image.width(), image.height(), [&](int x, int y) { return uint32_t(image.pixel(x, y)); });
  // An integer, so the report shows 0 and not 0.0.
  if (mean == 0) return {{"brightness", 0}};
  return {{"brightness", mean}};
}

}  // namespace

VirtualDisplayDiagnostic& VirtualDisplayDiagnostic::shared() {
  // Never deleted, so it stays usable while other statics are destroyed at exit.
  static VirtualDisplayDiagnostic* test = new VirtualDisplayDiagnostic();
  return *test;
}

VirtualDisplayDiagnostic::VirtualDisplayDiagnostic() : VirtualDisplayDiagnostic(Options{}) {}

VirtualDisplayDiagnostic::VirtualDisplayDiagnostic(Options options) : options_(std::move(options)) {
  // Only what the caller left empty gets the system's version.
  if (!options_.open) options_.open = platform::displays::Displays::open;
  if (!options_.wait)
    options_.wait = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  if (!options_.log) options_.log = [](const std::string& line) { log(line); };
  if (!options_.power) options_.power = &platform::displays::DisplayPower::shared();
}

// Averages a grid of samples, every 20th pixel both ways: a 960 by 540 image gives 48 by 27, or
// 1296. The mean is rounded to two decimals, so 0.004 becomes 0 and an almost black picture counts
// as black. An image without pixels gives 0.
double VirtualDisplayDiagnostic::brightness(int width, int height,
                                            const std::function<uint32_t(int, int)>& rgbAt) {
  double sum = 0;
  int count = 0;
  for (int y = 0; y < height; y += kSampleStep) {
    for (int x = 0; x < width; x += kSampleStep) {
      uint32_t rgb = rgbAt(x, y);
      // The colour's brightness as hue-saturation-brightness has it: its largest channel.
      sum += double(std::max({(rgb >> 16) & 0xff, (rgb >> 8) & 0xff, rgb & 0xff})) / 255;
      ++count;
    }
  }
  if (count == 0) return 0;
  return std::round(sum / count * 100) / 100;
}

json VirtualDisplayDiagnostic::run() {
  // The exchange tests and sets in one step, so of two callers at once just one goes on, and the
  // other returns before it touches a display.
  if (running_.exchange(true)) return {{"error", "already running"}};
  std::error_code ignored;
  std::filesystem::create_directories(folder(), ignored);

  auto& power = *options_.power;
  std::optional<uint32_t> test;
  // Holds `test` by reference, so lists made once the display is added know which one it is.
  auto entries = [&] { return displayEntries(Displays::allAsleep(power.online()), test); };
  json result = {{"started", startedText()}};
  json steps = json::array();
  auto note = [&](const std::string& name, json own) {
    std::string told;
    for (const auto& [key, value] : own.items()) told += " " + key + "=" + value.dump();
    // Logged before the step name and display list are added, which keeps the line to the step's
    // own values.
    options_.log("vd-test: " + name + told);
    own["step"] = name;
    own["displays"] = entries();
    steps.push_back(std::move(own));
  };
  // Shared by the early exit and the normal end, so both write a report and leave the displays
  // asleep.
  auto finish = [&] {
    result["steps"] = steps;
    result["after"] = entries();
    std::ofstream(folder() + "/report.json", std::ios::trunc) << result.dump(2);
    power.sleep_now();
    return result;
  };

  json before = entries();
  note("before", json::object());

  auto server = options_.open();
  if (server) {
    // Right of every real display, top edge at 0.
    double x = 0;
    // Starts from 0, so displays left of the origin don't count. With one at 0, 1440 wide, and one
    // at 1440, 1920 wide, x becomes 3360.
    for (const auto& display : before)
      x = std::max(x, display["frame"][0].get<double>() + display["frame"][2].get<double>());
    auto added = (*server)->add(kName, {double(int32_t(x)), 0, kWidth, kHeight});
    if (added) {
      test = *added;
    } else {
      options_.log("vd-test: " + added.error().message);
    }
  }
  // Reached when the server didn't open as well as when it refused the display; no real display
  // has been changed yet.
  if (!test) {
    result["error"] = "couldn't create the virtual display";
    json report = finish();
    running_ = false;
    return report;
  }
  options_.wait(2000ms);
  options_.wait(1500ms);
  note("virtual created", {{"virtual", *test}, {"applied", true}});

  power.sleep_now();
  options_.wait(8000ms);
  note("displays asleep", {{"virtualCapture", capture(*test, "2-asleep")}});

  // Each real display that really goes off, and why the others stay on.
  auto turn = [&](const std::vector<uint32_t>& displays, bool on, const char* doneKey,
                  const char* refusedKey) {
    json done = json::array();
    json refused = json::object();
    std::vector<uint32_t> turned;
    for (uint32_t display : displays) {
      if (auto switched = (*server)->setEnabled(display, on)) {
        done.push_back(display);
        turned.push_back(display);
      } else {
        refused[std::to_string(display)] = switched.error().message;
        options_.log("vd-test: display " + std::to_string(display) +
                     (on ? " stays off: " : " stays on: ") + switched.error().message);
      }
    }
    json own = {{doneKey, done}};
    if (!refused.empty()) own[refusedKey] = refused;
    return std::pair{own, turned};
  };
  // `before` was taken ahead of adding the test display, so that one can't be among those switched
  // off.
  std::vector<uint32_t> real;
  for (const auto& display : before) real.push_back(display["id"]);
  auto [disabled, off] = turn(real, false, "disabled", "notDisabled");
  options_.wait(6000ms);
  disabled["virtualCapture"] = capture(*test, "3-disabled");
  disabled["windowsOnVirtual"] = windowsOn(*test);
  note("real displays disabled", disabled);

  // Takes `off` and not `real`, so a display that refused to go off isn't switched here.
  json enabled = turn(off, true, "enabled", "notEnabled").first;
  options_.wait(4000ms);
  note("real displays re-enabled", enabled);

  result["virtualRemoved"] = true;
  json report = finish();
  (*server)->remove(*test);
  running_ = false;
  return report;
}

}  // namespace tavlo
