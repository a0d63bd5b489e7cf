/*
 * Works out, from plain values passed in, which panes exist, how the sidebar groups them and what
 * the status texts say. One static table is the base: info reads it by index, named searches it by
 * raw value, and current turns whatever is stored into a pane that exists. The window and its
 * panes ask these functions again at each redraw, so nothing is remembered between calls.
 */
#include "Mac/UI/Settings/SettingsPanes.h"

namespace tavlo {

using Pane = SettingsPanes::Pane;

const std::array<SettingsPanes::Info, SettingsPanes::kPaneCount>& SettingsPanes::all() {
  // The rows must stand in the order of the Pane enum, since info uses the enum value as the
  // index. A new pane needs its enum value, its row and a higher kPaneCount together.
  static const std::array<Info, kPaneCount> kPanes = {{
      {Pane::general, "general", "General", "gearshape.fill", "gray"},
      {Pane::devices, "devices", "Devices", "iphone", "blue"},
      {Pane::monitors, "monitors", "Monitors", "display.2", "indigo"},
      {Pane::gameMode, "gameMode", "Game Mode", "gamecontroller.fill", "purple"},
      {Pane::homeAssistant, "homeAssistant", "Home Assistant", "house.fill", "cyan"},
      {Pane::terminal, "terminal", "Terminal", "apple.terminal.fill", "darkGray"},
      {Pane::claude, "claude", "Claude Code", "sparkles", "brown"},
      {Pane::about, "about", "About", "info", "gray"},
  }};
  return kPanes;
}

const SettingsPanes::Info& SettingsPanes::info(Pane pane) {
  return all()[std::size_t(pane)];
}

std::optional<Pane> SettingsPanes::named(std::string_view raw) {
  for (const auto& entry : all()) {
    if (raw == entry.raw) return entry.pane;
  }
  return std::nullopt;
}

Pane SettingsPanes::current(const std::optional<std::string>& stored) {
  // The first fallback covers nothing stored, the second a string that names no pane: "Terminal"
  // differs from "terminal" by its capital, so it gives General.
  return named(stored.value_or("general")).value_or(Pane::general);
}

std::vector<std::vector<Pane>> SettingsPanes::sections() {
  // SettingsWindow::fillSidebar knows the integrations by their count of five, so change both
  // together.
  return {{Pane::general, Pane::devices},
          {Pane::monitors, Pane::gameMode, Pane::homeAssistant, Pane::terminal, Pane::claude},
          {Pane::about}};
}

bool SettingsPanes::needsAttention(Pane pane, bool screenRecording, bool accessibility,
                                   bool serverRunning) {
  return pane == Pane::general && !(screenRecording && accessibility && serverRunning);
}

SettingsPanes::GeneralStatus SettingsPanes::generalStatus(bool paused, bool serverRunning,
                                                          bool screenRecording, bool accessibility,
                                                          bool hasDevices) {
  // The first match wins, so the order ranks the problems: paused with the server down still reads
  // as paused, and missing devices count only once all else is in place.
  if (paused) {
    return {"Remote access is paused",
            "Your iPhone can't view or control this Mac until you turn it back on.",
            "pause.circle.fill", "gray"};
  }
  if (!serverRunning) {
    return {"The server isn't running",
            "Your iPhone can't reach this Mac. Restart the server below.",
            "exclamationmark.triangle.fill", "red"};
  }
  if (!(screenRecording && accessibility)) {
    return {"Finish setting up",
            "Allow Screen Recording and Accessibility so your iPhone can see and control this "
            "Mac.",
            "exclamationmark.triangle.fill", "yellow"};
  }
  if (!hasDevices) {
    return {"Ready to pair", "Pair your iPhone or iPad in Devices to start.",
            "checkmark.circle.fill", "green"};
  }
  return {"Tavlo is ready", "Your iPhone can see and control this Mac.", "checkmark.circle.fill",
          "green"};
}

std::string SettingsPanes::serverText(bool running, const std::string& version,
                                      const std::string& problem) {
  // A problem left over from before is ignored while the server runs.
  if (running) return "Running · version " + version;
  return problem.empty() ? "Not running" : "Not running: " + problem;
}

std::string SettingsPanes::noDevicesText(bool serverRunning) {
  return serverRunning ? "No devices paired yet."
                       : "The server isn't running, so paired devices can't be shown.";
}

}  // namespace tavlo
