#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo {

// The settings window's panes and what the window and its General and Devices panes show, worked
// out from the app's state so the widgets only lay it out. Plain values; no state.
class SettingsPanes {
 public:
  enum class Pane { general, devices, monitors, gameMode, homeAssistant, terminal, claude, about };
  static constexpr std::size_t kPaneCount = 8;
  // The preference that holds the chosen pane.
  static constexpr const char* kPaneKey = "settingsPane";

  struct Info {
    Pane pane;
    const char* raw;
    const char* title;
    const char* symbol;
    // A system colour name (Colors::system).
    const char* tint;
  };
  static const std::array<Info, kPaneCount>& all();
  static const Info& info(Pane pane);
  // The pane of a raw value, matched exactly; none for any other string.
  static std::optional<Pane> named(std::string_view raw);
  // The pane to show for what is stored: General when nothing or no pane is stored.
  static Pane current(const std::optional<std::string>& stored);
  // The sidebar: General and Devices; then under "Integrations" the five integrations; then
  // About.
  static std::vector<std::vector<Pane>> sections();
  // Only the General row is ever marked, while screen recording or accessibility is missing or
  // the daemon did not answer.
  static bool needsAttention(Pane pane, bool screenRecording, bool accessibility,
                             bool serverRunning);

  // The General pane's header.
  struct GeneralStatus {
    std::string title;
    std::string detail;
    std::string symbol;
    std::string tint;
    bool operator==(const GeneralStatus&) const = default;
  };
  static GeneralStatus generalStatus(bool paused, bool serverRunning, bool screenRecording,
                                     bool accessibility, bool hasDevices);
  // The General pane's "Server" row; while the daemon is down, with why when something tells.
  static std::string serverText(bool running, const std::string& version,
                                const std::string& problem = {});

  // The Devices pane's line while no device is known.
  static std::string noDevicesText(bool serverRunning);

  // The product's setup guide, and its text in the General pane.
  static constexpr const char* kSetupGuide = "https://tavlo.app/setup/";
  static constexpr const char* kSetupGuideText = "tavlo.app/setup";
};

}  // namespace tavlo
