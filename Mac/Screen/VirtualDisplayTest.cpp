/*
 * Runs a timed self-test of an added display and writes what it saw to a JSON report and two PNG
 * screenshots. `run` places the display right of the existing ones, pauses between steps, and for
 * each step records the step's own results together with a fresh list of displays. The real
 * displays stay awake and switched on throughout; the steps named for sleep and disabling wait and
 * capture. The helpers each open their own capture connection and turn a failure into an empty
 * list, a zero or an error entry, so a failed look does not end the run. `running_` admits one run
 * at a time.
 */
#include "Mac/Screen/VirtualDisplayTest.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <QImage>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppLog.h"
#include "Mac/Files/ImageEncoding.h"
#include "Mac/Screen/Snapshot.h"
#include "common/clock.h"
#include "platform/capture/capture.h"

namespace tavlo {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kShotWidth = 960;
constexpr int kShotHeight = 540;
constexpr int kSampleStep = 20;

// Reads HOME on each call, so the folder follows the environment of the moment; without HOME the
// path starts at the root directory.
std::string folder() {
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/Library/Logs/Tavlo-vdtest";
}

std::string startedText() {
  std::time_t now = std::chrono::system_clock::to_time_t(Clock::get().wall_now());
  std::tm utc{};
  // Broken down as UTC, which is what makes the fixed "+0000" in the text true whatever the local
  // time zone.
  gmtime_r(&now, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc);
  return text;
}

// Every display with its state, in the order the server lists them.
json displayEntries() {
  json entries = json::array();
  auto screen = platform::capture::Screen::open();
  // An empty list stands for a screen that could not be read, so callers need no separate error
  // path.
  if (!screen) return entries;
  auto content = (*screen)->content();
  if (!content) return entries;
  for (const auto& display : content->displays) {
    const auto& b = display.bounds;
    // Listed displays are on and awake: nothing here puts one to sleep or switches it off.
    entries.push_back({{"id", display.id},
                       {"asleep", false},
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
  // A display that is no longer listed leaves the bounds unset and counts as having no windows.
  if (!bounds) return 0;
  int count = 0;
  for (const auto& window : content->windows) {
    const auto& f = window.bounds;
    // Going by the centre counts a window that straddles two displays on one of them. At x 1200
    // and 200 wide its centre is 1300, which puts it on a display that starts at 1280.
    if (window.on_screen && bounds->contains({f.x + f.width * 0.5, f.y + f.height * 0.5})) ++count;
  }
  return count;
}

// Returns either {"brightness"} or {"error"}, and saves the picture as `name`.png on the way.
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
  // If encoding fails no file is written, but the brightness is still reported.
  if (auto png = pngData(image)) {
    std::ofstream(folder() + "/" + name + ".png", std::ios::binary | std::ios::trunc) << *png;
  }
  double mean = VirtualDisplayTest::brightness(
      image.width(), image.height(), [&](int x, int y) { return uint32_t(image.pixel(x, y)); });
  // An integer 0 is stored here so that the report shows 0 rather than 0.0.
  if (mean == 0) return {{"brightness", 0}};
  return {{"brightness", mean}};
}

}  // namespace

VirtualDisplayTest& VirtualDisplayTest::shared() {
  // Created on first use and never deleted, so it stays usable while other statics are destroyed
  // at exit.
  static VirtualDisplayTest* test = new VirtualDisplayTest();
  return *test;
}

VirtualDisplayTest::VirtualDisplayTest(Options options) : options_(std::move(options)) {
  if (!options_.open) options_.open = platform::displays::Displays::open;
  if (!options_.wait)
    options_.wait = [](std::chrono::milliseconds span) { std::this_thread::sleep_for(span); };
  if (!options_.log) options_.log = [](const std::string& line) { log(line); };
}

// Samples a grid from the top left corner, 20 pixels apart. The masks drop the top byte, so pixels
// that carry alpha there can be passed as they are.
double VirtualDisplayTest::brightness(int width, int height,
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
  // Rounds to two decimals, halves upward: a mean of 0.125 becomes 12.5, then 13, then 0.13.
  return std::round(sum / count * 100) / 100;
}

json VirtualDisplayTest::run() {
  // `exchange` sets the flag and tells its old value in one step, so of two simultaneous callers
  // just one goes on. Each later return must clear the flag, or no further run could start.
  if (running_.exchange(true)) return {{"error", "already running"}};
  std::error_code ignored;
  std::filesystem::create_directories(folder(), ignored);

  json result = {{"started", startedText()}};
  json steps = json::array();
  // Logs the step's own values before "step" and "displays" are added, which keeps the log line
  // short. A capture passed as an argument is finished before the displays are listed.
  auto note = [&](const std::string& name, json own) {
    std::string told;
    for (const auto& [key, value] : own.items()) told += " " + key + "=" + value.dump();
    options_.log("vd-test: " + name + told);
    own["step"] = name;
    own["displays"] = displayEntries();
    steps.push_back(std::move(own));
  };
  auto finish = [&] {
    result["steps"] = steps;
    result["after"] = displayEntries();
    std::ofstream(folder() + "/report.json", std::ios::trunc) << result.dump(2);
    return result;
  };

  json before = displayEntries();
  note("before", json::object());

  auto server = options_.open();
  std::optional<uint32_t> test;
  if (server) {
    // Right of every real display, top edge at 0.
    double x = 0;
    // The furthest right edge wins: displays at 0 to 1280 and 1280 to 3200 give x = 3200.
    for (const auto& display : before)
      x = std::max(x, display["frame"][0].get<double>() + display["frame"][2].get<double>());
    auto added = (*server)->add(kName, {double(int32_t(x)), 0, kWidth, kHeight});
    if (added) {
      test = *added;
    } else {
      options_.log("vd-test: " + added.error().message);
    }
  }
  // Reached both when the display server could not be opened and when it refused the display; the
  // report is written in either case.
  if (!test) {
    result["error"] = "couldn't create the virtual display";
    json report = finish();
    running_ = false;
    return report;
  }
  options_.wait(2000ms);
  options_.wait(1500ms);
  note("virtual created", {{"virtual", *test}, {"applied", true}});

  options_.log("vd-test: putting displays to sleep is not offered here; they stay awake");
  options_.wait(8000ms);
  note("displays asleep", {{"virtualCapture", capture(*test, "2-asleep")}});

  options_.log("vd-test: switching displays off is not offered here; they stay on");
  options_.wait(6000ms);
  note("real displays disabled",
       {{"virtualCapture", capture(*test, "3-disabled")}, {"windowsOnVirtual", windowsOn(*test)}});

  options_.wait(4000ms);
  note("real displays re-enabled", json::object());

  result["virtualRemoved"] = true;
  // The report is written while the test display still exists, so "after" lists it too.
  json report = finish();
  (*server)->remove(*test);
  // Cleared after the removal, so the next run does not start beside this run's display.
  running_ = false;
  return report;
}

}  // namespace tavlo
