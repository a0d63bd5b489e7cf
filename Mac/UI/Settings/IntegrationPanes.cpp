/*
 * Works out the labels, choices and cleaned-up input that several settings panes need, without
 * touching a widget. The functions keep no state: lists and settings are passed in, and those that
 * change them do so in place. Project folders and the terminal backend are stored at once, with a
 * failure only logged, while changes to the game mode stay in the caller's struct. address() and
 * token() do the trimming; canConnect() and tokenPage() judge the text exactly as they get it.
 * monitors() is the common filter that keeps disabled monitors out of the game mode choices.
 */
#include "Mac/UI/Settings/IntegrationPanes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>

#include "Mac/Core/AppLog.h"
#include "platform/defaults/defaults.h"

namespace tavlo {
namespace {

constexpr const char* kFoldersKey = "terminal.projectFolders";

// Replaces the stored list as a whole; an empty one is written as an empty array, not removed.
// When saving fails the caller's list keeps its change.
void storeFolders(const std::vector<std::string>& folders) {
  std::vector<platform::Plist> items;
  for (const auto& folder : folders) items.push_back(platform::Plist::string(folder));
  if (auto saved = platform::Defaults::standard().set(kFoldersKey, platform::Plist::array(items));
      !saved) {
    log("terminal: couldn't save the project folders: " + saved.error().message);
  }
}

}  // namespace

TerminalPaneModel::Installed TerminalPaneModel::Installed::onThisMac() {
  auto here = BackendChoice::Installed::here();
  return {here.vaz(), here.tmux()};
}

// Each function holds its own copy of the flag, not a pointer to this object, so the result may
// outlive it.
BackendChoice::Installed TerminalPaneModel::Installed::asked() const {
  return {[vaz = vaz] { return vaz; }, [tmux = tmux] { return tmux; }};
}

void TerminalPaneModel::store(TerminalBackend backend) {
  if (auto saved = BackendChoice::setChosen(backend); !saved) {
    log("terminal: couldn't save the backend: " + saved.error().message);
  }
}

std::vector<std::pair<TerminalBackend, std::string>> TerminalPaneModel::options(
    const Installed& installed) {
  // Vaz is named ahead of tmux: with both installed the label reads "Automatic (Vaz)", with
  // neither "Automatic (plain shells)".
  std::string automatic = installed.vaz ? "Vaz" : installed.tmux ? "tmux" : "plain shells";
  return {{TerminalBackend::automatic, "Automatic (" + automatic + ")"},
          {TerminalBackend::vaz, installed.vaz ? "Vaz" : "Vaz (not installed)"},
          {TerminalBackend::tmux, installed.tmux ? "tmux" : "tmux (not installed)"},
          {TerminalBackend::shell, "Plain shells"}};
}

std::string TerminalPaneModel::footer(TerminalBackend effective) {
  switch (effective) {
    case TerminalBackend::vaz:
      return "Your iPhone sees your Vaz sessions and their tabs, and new tabs open in Vaz on the "
             "Mac too.";
    case TerminalBackend::tmux:
      return "Your iPhone sees your tmux sessions and windows; new tabs are new tmux windows, and "
             "they keep running when the phone leaves.";
    // Also reached by TerminalBackend::automatic, so the caller has to resolve that choice to a
    // real backend first.
    default:
      return "Each tab on your iPhone is a login shell run by Tavlo. It keeps running while Tavlo "
             "is open.";
  }
}

void TerminalPaneModel::add(std::vector<std::string>& folders,
                            const std::vector<std::string>& chosen) {
  for (const auto& path : chosen) {
    // The search covers paths added earlier in this loop, so one chosen twice goes in once. Paths
    // are compared as text: "/a" and "/a/" count as two.
    if (std::find(folders.begin(), folders.end(), path) == folders.end()) folders.push_back(path);
  }
  storeFolders(folders);
}

void TerminalPaneModel::remove(std::vector<std::string>& folders, const std::string& path) {
  std::erase(folders, path);
  storeFolders(folders);
}

std::string HomeAssistantPaneModel::address(const std::string& typed) {
  auto first = typed.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  std::string out = typed.substr(first, typed.find_last_not_of(" \t") - first + 1);
  // Leading slashes go as well, so "//ha.local/" gives "ha.local" and "///" gives an empty string.
  auto start = out.find_first_not_of('/');
  if (start == std::string::npos) return "";
  return out.substr(start, out.find_last_not_of('/') - start + 1);
}

std::string HomeAssistantPaneModel::token(const std::string& typed) {
  constexpr const char* kWhite = " \t\r\n\v\f";
  auto first = typed.find_first_not_of(kWhite);
  if (first == std::string::npos) return "";
  return typed.substr(first, typed.find_last_not_of(kWhite) - first + 1);
}

std::vector<std::string> HomeAssistantPaneModel::foundAddresses(
    const std::vector<platform::dnssd::FoundService>& services) {
  std::vector<std::string> addresses;
  for (const auto& service : services) {
    auto value = [&](std::string_view key) -> std::optional<std::string> {
      for (const auto& [name, text] : service.txt) {
        if (name == key) return text;
      }
      return std::nullopt;
    };
    if (auto address = value("internal_url")) {
      addresses.push_back(*address);
    } else if (auto base = value("base_url")) {
      addresses.push_back(*base);
    }
  }
  std::sort(addresses.begin(), addresses.end());
  // unique() drops only neighbouring repeats, so it depends on the sort before it.
  addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
  return addresses;
}

bool HomeAssistantPaneModel::canConnect(bool busy, const std::string& url,
                                        const std::string& token) {
  return !busy && !url.empty() && !token.empty();
}

// Expects an address that address() has trimmed: a slash still at its end would be doubled before
// "profile".
std::optional<std::string> HomeAssistantPaneModel::tokenPage(const std::string& typed) {
  std::string page = (typed.empty() ? std::string(kPlaceholder) : typed) + "/profile/security";
  auto colon = page.find("://");
  if (colon == std::string::npos) return std::nullopt;
  std::string scheme = page.substr(0, colon);
  for (auto& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (page.size() == colon + 3 || page.find_first_of(" \t\r\n") != std::string::npos) {
    return std::nullopt;
  }
  return page;
}

std::vector<HomeAssistantPaneModel::Option> HomeAssistantPaneModel::options(
    const std::vector<std::pair<std::string, std::string>>& switches,
    const std::optional<std::string>& displaysEntity,
    const std::optional<std::string>& gameModeEntity) {
  std::vector<Option> out{{std::nullopt, "None"}};
  for (const auto& [id, name] : switches) out.push_back({id, name});
  // Rows added in this loop count as listed, so one missing id used for both displays and game
  // mode gets a single row.
  for (const auto& configured : {displaysEntity, gameModeEntity}) {
    if (!configured) continue;
    bool listed = std::any_of(out.begin(), out.end(),
                              [&](const Option& option) { return option.id == configured; });
    if (!listed) out.push_back({configured, *configured});
  }
  return out;
}

std::string HomeAssistantPaneModel::status(bool connected,
                                           const std::optional<std::string>& problem) {
  // Checked first, so a problem left from an earlier attempt doesn't show once connected.
  if (connected) return "Connected";
  return problem.value_or("Connecting\u2026");
}

bool MonitorsPaneModel::betterDisplayInstalled() {
  // With an error code exists() doesn't throw; a path that can't be examined counts as not
  // installed.
  std::error_code ignored;
  return std::filesystem::exists(kBetterDisplayApp, ignored);
}

std::string MonitorsPaneModel::countText(std::size_t monitors) {
  return std::to_string(monitors) + (monitors == 1 ? " monitor found" : " monitors found");
}

std::string MonitorsPaneModel::inputTitle(const MonitorConfig& monitor, const InputConfig& input) {
  return input.code == monitor.macInput ? input.connector + " (this Mac)" : input.connector;
}

std::vector<std::pair<MonitorConfig::PowerControl, std::string>> MonitorsPaneModel::powerChoices(
    MonitorConfig::PowerControl current, bool betterDisplay) {
  using Power = MonitorConfig::PowerControl;
  std::vector<std::pair<Power, std::string>> choices{{Power::none, "Not offered"},
                                                     {Power::ddc, "Standby over DDC"}};
  // The current choice keeps its row without the application, because MonitorDraftPane::picker()
  // would otherwise find no matching tag and show nothing as selected.
  if (betterDisplay || current == Power::betterDisplay)
    choices.emplace_back(Power::betterDisplay, "BetterDisplay");
  return choices;
}

// The pointers lead into settings.monitors and hold only until that vector is changed or the
// settings go away.
std::vector<const MonitorConfig*> GameModePaneModel::monitors(const MonitorSettings& settings) {
  std::vector<const MonitorConfig*> enabled;
  for (const auto& monitor : settings.monitors) {
    if (monitor.enabled) enabled.push_back(&monitor);
  }
  return enabled;
}

const MonitorConfig* GameModePaneModel::gameMonitor(const MonitorSettings& settings) {
  auto enabled = monitors(settings);
  if (!settings.gameMode || enabled.empty()) return nullptr;
  for (const auto* monitor : enabled) {
    if (monitor->id == settings.gameMode->monitorId) return monitor;
  }
  // The named monitor is gone or disabled; the stored monitorId is left as it was.
  return enabled.front();
}

// Switching on builds a fresh configuration, so calling this with game mode already on overwrites
// the user's choices.
void GameModePaneModel::setOn(MonitorSettings& settings, bool on) {
  auto enabled = monitors(settings);
  if (!on || enabled.empty()) {
    settings.gameMode.reset();
    return;
  }
  const MonitorConfig& first = *enabled.front();
  // The Mac's input is the fallback. With macInput 1 and inputs 1, 2 and 3 the loop settles on 2.
  int console = first.macInput;
  for (const auto& input : first.inputs) {
    if (input.code != first.macInput) {
      console = input.code;
      break;
    }
  }
  // Values go in by position, so this line depends on the order of GameModeConfig's fields.
  settings.gameMode = GameModeConfig{first.id, console, "Console", std::nullopt, true};
}

void GameModePaneModel::chooseMonitor(GameModeConfig& gameMode, const std::string& id) {
  gameMode.monitorId = id;
  // A monitor handed to the console cannot take the Mac's windows over as well.
  if (gameMode.takeoverId == id) gameMode.takeoverId.reset();
}

std::vector<std::pair<int, std::string>> GameModePaneModel::consoleInputs(
    const MonitorConfig& game) {
  std::vector<std::pair<int, std::string>> choices;
  for (const auto& input : game.inputs) {
    if (input.code == game.macInput) continue;
    // A label of "Console" on connector "HDMI 1" reads "Console (HDMI 1)"; a label equal to the
    // connector isn't repeated.
    choices.emplace_back(input.code, input.label == input.connector
                                         ? input.label
                                         : input.label + " (" + input.connector + ")");
  }
  return choices;
}

std::vector<std::pair<std::optional<std::string>, std::string>> GameModePaneModel::takeoverChoices(
    const MonitorSettings& settings, const MonitorConfig& game) {
  std::vector<std::pair<std::optional<std::string>, std::string>> choices{
      {std::nullopt, "Leave them"}};
  for (const auto* monitor : monitors(settings)) {
    if (monitor->id != game.id) choices.emplace_back(monitor->id, monitor->name);
  }
  return choices;
}

std::string AboutPaneModel::version(const std::optional<std::string>& infoPlistPath) {
  std::optional<platform::Plist> info;
  if (infoPlistPath) info = platform::Plist::readFile(*infoPlistPath);
  // Without a path or a readable file both parts become dashes: "— (—)".
  auto text = [&](const char* key) -> std::string {
    if (!info) return "\u2014";
    auto value = info->get(key);
    return value ? value->stringValue().value_or("\u2014") : "\u2014";
  };
  return text("CFBundleShortVersionString") + " (" + text("CFBundleVersion") + ")";
}

std::string AboutPaneModel::subtitle(const std::string& version) {
  return "Version " + version + " \u00b7 \u00a9 2026 Tavlo";
}

}  // namespace tavlo
