#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Mac/Terminal/BackendChoice.h"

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
