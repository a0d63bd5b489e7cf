#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tavlo {

class Onboarding;

// What the app's URL commands act on.
struct AppCommandTargets {
  std::function<bool()> paused;
  std::function<void(bool)> setPaused;
  // Asks the user at the Mac whether remote access may come back on: any program can open a
  // URL, so a URL alone never lets a phone in again. True only on the user's yes.
  std::function<bool()> confirmResume;
  // Puts the setup assistant at its first step, then forward to `step` when that names one.
  std::function<void(const std::optional<std::string>& step)> startOnboarding;
  // Opens a window by id.
  std::function<void(const std::string&)> openWindow;
};

// The app's URL commands as they arrive: as the program's arguments, or handed over by a later
// copy. GUI thread.
class AppCommands {
 public:
  // Runs the commands of `urls` in order; anything that is not one is skipped. "pair", "setup"
  // and "settings" store a given pane in the preferences ("settingsPane").
  static void run(const std::vector<std::string>& urls, const AppCommandTargets& targets);
  // The setup assistant's flow put at its first step, then moved on to `step`, one step at a
  // time; a name of no step leaves the first.
  static void startOnboarding(Onboarding& flow, const std::optional<std::string>& step);
  // The question before a URL resumes remote access, as a modal alert.
  static bool askToResume();
};

}  // namespace tavlo
