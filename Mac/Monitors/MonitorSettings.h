#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tavlo {

// One input of a monitor, identified by its code.
struct InputConfig {
  int code = 0;           // the input's VCP 0x60 value
  std::string label;      // the name shown to the user
  std::string connector;  // the connector's standard name for the code

  bool operator==(const InputConfig&) const = default;
};

// One configured monitor, identified by `id`.
struct MonitorConfig {
  // How the monitor's power is switched: not at all, VCP 0xD6 over DDC/CI, or the command-line
  // tool's hardware backlight switch. The JSON value is the case name.
  enum class PowerControl { none, ddc, betterDisplay };
  static constexpr std::array<PowerControl, 3> allPowerControls = {
      PowerControl::none, PowerControl::ddc, PowerControl::betterDisplay};
  static std::string_view powerName(PowerControl control);

  std::string id;     // used by the phone routes, the job keys and the game mode
  std::string match;  // the display product name that pairs a channel with this monitor
  std::string name;   // shown to the user
  std::string role;   // a free label for the monitor's place; empty for a newly found one
  int macInput = 0;   // the input code on which this monitor shows the Mac
  std::vector<InputConfig> inputs;  // offered for switching, in display order
  bool brightness = false;
  bool volume = false;
  PowerControl power = PowerControl::none;
  bool enabled = true;  // when false the monitor stays in the file but the controller leaves it out

  // The first input with `code`.
  const InputConfig* input(int code) const;
  InputConfig* input(int code);

  bool operator==(const MonitorConfig&) const = default;
};

// The game-mode set-up: which monitor the console is on, and how.
struct GameModeConfig {
  std::string monitorId;
  int consoleInput = 0;
  std::string consoleName;
  std::optional<std::string> takeoverId;  // the monitor that takes over the Mac's windows
  bool fenceMouse = false;

  bool operator==(const GameModeConfig&) const = default;
};

// What the app knows about the user's external monitors and the game mode: the content of
// monitors.json and the app's settings in memory. A plain value; the monitor controller owns the
// app's copy on the main thread.
struct MonitorSettings {
  std::vector<MonitorConfig> monitors;
  std::optional<GameModeConfig> gameMode;

  // ~/Library/Application Support/Tavlo/monitors.json, computed once per process.
  static const std::string& file();

  // The first monitor with `id`.
  const MonitorConfig* monitor(std::string_view id) const;
  MonitorConfig* monitor(std::string_view id);

  // Pretty-printed JSON with every object's keys sorted; no `gameMode` key without a game mode.
  std::string encode() const;
  // The settings of `text`: every required key present with its type, or the reason it is not.
  // One bad entry fails the whole document.
  static Result<MonitorSettings> decode(std::string_view text);

  // The settings in `path`; empty when it is missing or does not decode. A file that exists but
  // does not decode is first copied to `<path>.unreadable` and logged, so that the next save,
  // which replaces it, does not lose the user's set-up.
  static MonitorSettings load(const std::string& path);
  // Writes the settings to `path` atomically (flushed to disk), creating its folder. A failure
  // changes nothing and reports nothing.
  void save(const std::string& path = file()) const;

  bool operator==(const MonitorSettings&) const = default;
};

}  // namespace tavlo
