#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Mac/Monitors/MonitorSettings.h"
#include "Mac/Terminal/BackendChoice.h"
#include "platform/dnssd/dnssd.h"

namespace tavlo {

// What the Terminal and About panes show and store, worked out apart from the widgets.
class TerminalPaneModel {
 public:
  // What is installed, as the backend labels name it.
  struct Installed {
    bool vaz = false;
    bool tmux = false;
    // As the terminal backends find Vaz's server program and tmux.
    static Installed onThisMac();
    // The same answers in the form the backend choice asks them.
    BackendChoice::Installed asked() const;
  };

  // Stores the choice's raw value where BackendChoice::chosen reads it.
  static void store(TerminalBackend backend);
  // The picker's four options, in order, with their labels.
  static std::vector<std::pair<TerminalBackend, std::string>> options(const Installed& installed);
  // The footer for the backend that will actually run.
  static std::string footer(TerminalBackend effective);

  // Adds the chosen folders not listed yet, in order, and stores the whole list.
  static void add(std::vector<std::string>& folders, const std::vector<std::string>& chosen);
  // Removes every entry equal to `path` and stores the rest, even when none is left.
  static void remove(std::vector<std::string>& folders, const std::string& path);
};

// What the Home Assistant pane shows and sends.
class HomeAssistantPaneModel {
 public:
  static constexpr const char* kPlaceholder = "http://homeassistant.local:8123";
  // The Bonjour service type Home Assistant servers advertise themselves with.
  static constexpr const char* kServiceType = "_home-assistant._tcp";

  // The "Found" row's addresses from the servers found over Bonjour: each one's "internal_url",
  // else its "base_url" (a server with neither is left out), without repeats, in plain (not
  // localised) string order.
  static std::vector<std::string> foundAddresses(
      const std::vector<platform::dnssd::FoundService>& services);

  // The address as typed, without blanks and tabs, then without slashes, at either end.
  static std::string address(const std::string& typed);
  // The token as pasted, without white space or line breaks at either end.
  static std::string token(const std::string& typed);
  // "Connect" is offered while nothing runs and neither field is empty (blanks count as text).
  static bool canConnect(bool busy, const std::string& url, const std::string& token);
  // The server's token page for the address as typed (the placeholder when empty); none unless
  // it is an http or https address, so nothing else is handed to the system to open.
  static std::optional<std::string> tokenPage(const std::string& typed);
  // The pickers' rows: "None", the server's switches by name, then any configured id the server
  // did not list, shown as is.
  struct Option {
    std::optional<std::string> id;
    std::string label;
    bool operator==(const Option&) const = default;
  };
  static std::vector<Option> options(
      const std::vector<std::pair<std::string, std::string>>& switches,
      const std::optional<std::string>& displaysEntity,
      const std::optional<std::string>& gameModeEntity);
  // The status row: "Connected", the client's problem, or "Connecting…".
  static std::string status(bool connected, const std::optional<std::string>& problem);
};

// What the Monitors pane shows of the monitor settings.
class MonitorsPaneModel {
 public:
  // The application whose command-line tool can switch a monitor's power.
  static constexpr const char* kBetterDisplayApp = "/Applications/BetterDisplay.app";
  static bool betterDisplayInstalled();

  // "1 monitor found", "3 monitors found": every monitor, enabled or not.
  static std::string countText(std::size_t monitors);
  // An input's field title: its connector, and " (this Mac)" on the input the Mac is on.
  static std::string inputTitle(const MonitorConfig& monitor, const InputConfig& input);
  // The "Power" choices: BetterDisplay only while it is installed or already chosen.
  static std::vector<std::pair<MonitorConfig::PowerControl, std::string>> powerChoices(
      MonitorConfig::PowerControl current, bool betterDisplay);
};

// What the Game Mode pane offers, and how its switch and monitor picker change the settings.
class GameModePaneModel {
 public:
  // The monitors that can take part: the enabled ones, in order.
  static std::vector<const MonitorConfig*> monitors(const MonitorSettings& settings);
  // The monitor the console sections describe: the enabled monitor the game mode names, else the
  // first enabled one; none without a game mode or an enabled monitor.
  static const MonitorConfig* gameMonitor(const MonitorSettings& settings);
  // On: the first enabled monitor, its first input that is not the Mac's (the Mac's when there is
  // no other), "Console", no takeover, the pointer fenced. Off, or on with no enabled monitor: no
  // game mode, so everything it held is forgotten.
  static void setOn(MonitorSettings& settings, bool on);
  // Hands the console another monitor; the rest stays as it is, except a takeover monitor that
  // would be the game monitor itself.
  static void chooseMonitor(GameModeConfig& gameMode, const std::string& id);
  // The "On input" choices: the game monitor's inputs but the Mac's, as "Label (Connector)", or
  // just the label when it is the connector's name.
  static std::vector<std::pair<int, std::string>> consoleInputs(const MonitorConfig& game);
  // The "Move its windows to" choices: "Leave them", then every other enabled monitor by name.
  static std::vector<std::pair<std::optional<std::string>, std::string>> takeoverChoices(
      const MonitorSettings& settings, const MonitorConfig& game);
};

class AboutPaneModel {
 public:
  // "2.1 (57)" from the bundle's short version and build; "—" for each that is missing or not
  // text.
  static std::string version(const std::optional<std::string>& infoPlistPath);
  static std::string subtitle(const std::string& version);

  static constexpr const char* kSetupGuide = "https://tavlo.app/setup/";
  static constexpr const char* kSupport = "https://tavlo.app/support/";
  static constexpr const char* kPrivacy = "https://tavlo.app/privacy/";
  static constexpr const char* kWebSite = "https://tavlo.app/";
};

}  // namespace tavlo
