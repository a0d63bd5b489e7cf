#pragma once

// The monitor settings as the settings panes' tests see them: a monitor controller over simulated
// monitors with its settings in the test's home folder, and a draft over it whose delays run on a
// clock the test moves.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Mac/Displays/Displays.h"
#include "Mac/Displays/testing/FakeDisplayPower.h"
#include "Mac/HomeAssistant/HomeAssistant.h"
#include "Mac/Monitors/Monitors.h"
#include "Mac/Monitors/testing/MonitorHub.h"
#include "Mac/UI/Settings/MonitorSettingsDraft.h"
#include "platform/sound/sound.h"

namespace tavlo::testing {

// Work scheduled for later, run when the test moves the clock past its time, in time order (in
// scheduling order within one instant).
class ManualTimers {
 public:
  MonitorSettingsDraft::Schedule schedule() {
    return [this](std::chrono::milliseconds delay, std::function<void()> work) {
      due_.emplace(now_ + delay, std::move(work));
    };
  }
  void advance(std::chrono::milliseconds by) {
    auto until = now_ + by;
    while (!due_.empty() && due_.begin()->first <= until) {
      auto next = due_.begin();
      now_ = next->first;
      auto work = std::move(next->second);
      due_.erase(next);
      work();
    }
    now_ = until;
  }

 private:
  std::chrono::milliseconds now_{0};
  std::multimap<std::chrono::milliseconds, std::function<void()>> due_;
};

// A monitor as a pane shows it: DisplayPort on the Mac, and HDMI 1 for a console.
inline MonitorConfig monitorConfig(std::string id, std::string match, std::string name) {
  MonitorConfig config;
  config.id = std::move(id);
  config.match = std::move(match);
  config.name = std::move(name);
  config.macInput = 0x0F;
  config.inputs = {{0x0F, "Mac", "DisplayPort"}, {0x11, "Console", "HDMI 1"}};
  config.brightness = true;
  return config;
}

class MonitorWorld {
 public:
  explicit MonitorWorld(const std::string& home)
      : settingsFile(home + "/Library/Application Support/Tavlo/monitors.json") {}

  // The controller reads `settings` from its file, and the draft starts from it.
  void make(const MonitorSettings& settings) {
    settings.save(settingsFile);
    Monitors::Options options;
    options.settingsFile = settingsFile;
    options.channels = hub.source();
    options.pollEvery = std::chrono::hours(1);
    options.levelPollEvery = std::chrono::hours(1);
    options.displays = &displays;
    options.screens = [] { return std::vector<Monitors::Screen>{}; };
    options.homeAssistant = &homeAssistant;
    options.sound = sound.get();
    monitors = std::make_unique<Monitors>(options);
    monitors->rebuild();
    MonitorSettingsDraft::Options draftOptions;
    draftOptions.monitors = monitors.get();
    draftOptions.settingsFile = settingsFile;
    draftOptions.configureAway = [this](const MonitorSettings& given) { away.push_back(given); };
    draftOptions.schedule = timers.schedule();
    draft = std::make_unique<MonitorSettingsDraft>(draftOptions);
  }
  // What the file holds now.
  MonitorSettings stored() const { return MonitorSettings::load(settingsFile); }

  std::string settingsFile;
  ManualTimers timers;
  MonitorHub hub;
  FakeDisplayPower power;
  Displays displays{{.power = &power}};
  HomeAssistant homeAssistant;
  std::unique_ptr<platform::sound::SoundDevices> sound = platform::sound::create_stand_in();
  std::unique_ptr<Monitors> monitors;
  std::unique_ptr<MonitorSettingsDraft> draft;
  // The settings each apply handed to the away mode.
  std::vector<MonitorSettings> away;
};

}  // namespace tavlo::testing
