/*
 * Works out the texts, symbols and buttons of the setup assistant's pages from plain inputs: the
 * step, the permissions, the device names and the daemon's report. The window calls these
 * functions whenever it draws a page or its footer and lays out what they return. Nothing is kept
 * between calls, so equal inputs give equal pages. The biggest part maps the report to the feature
 * rows, where `found`, `pane` and `link` together decide the row's colour, its place and its
 * button.
 */
#include "Mac/UI/Onboarding/OnboardingPages.h"

#include <array>
#include <map>

namespace tavlo {
namespace {

using Step = Onboarding::Step;

// The names people read, in the order of the Step enum, since stepName uses the step as an index.
// They are separate from the flow's own step names: "integrations" is shown as "This Mac".
constexpr std::array<const char*, Onboarding::kStepCount> kStepNames = {
    "Welcome", "Permissions", "This Mac", "Pairing", "Done"};

std::string developerName(const std::string& key) {
  static const std::map<std::string, std::string> kNames = {
      {"docker", "Docker"}, {"orbstack", "OrbStack"}, {"colima", "Colima"},
      {"herd", "Herd"},     {"valet", "Valet"},       {"homebrew", "Homebrew"}};
  auto found = kNames.find(key);
  // A key without an entry is shown as it came, so a tool the daemon learns to report still
  // appears before it gets a name here.
  return found == kNames.end() ? key : found->second;
}

std::string joined(const std::vector<std::string>& names, const std::string& separator) {
  std::string out;
  for (const auto& name : names) {
    if (!out.empty()) out += separator;
    out += name;
  }
  return out;
}

}  // namespace

OnboardingPages::Footer OnboardingPages::footer(Step step, bool screenRecording, bool accessibility,
                                                bool hasDevices) {
  Footer footer;
  footer.back = step != Step::welcome;
  switch (step) {
    case Step::welcome:
      footer.primary = "Get Started";
      break;
    case Step::permissions:
      // While something is missing, the button that skips the page isn't the default one. With
      // screen recording granted but not accessibility it reads "Skip for Now"; with both it
      // becomes "Continue" and the default.
      footer.primaryIsDefault = screenRecording && accessibility;
      footer.primary = footer.primaryIsDefault ? "Continue" : "Skip for Now";
      break;
    case Step::integrations:
      footer.primary = "Continue";
      break;
    case Step::pair:
      footer.primaryIsDefault = hasDevices;
      footer.primary = hasDevices ? "Continue" : "Pair Later";
      break;
    case Step::done:
      footer.primary = "Done";
      footer.finishes = true;
      break;
  }
  return footer;
}

std::string OnboardingPages::stepName(Step step) {
  return kStepNames[std::size_t(step)];
}

std::string OnboardingPages::dotsLabel(Step step) {
  // Steps count from 0 and people from 1. The 5 is written out and has to follow kStepCount.
  return "Step " + std::to_string(int(step) + 1) + " of 5: " + stepName(step);
}

std::string OnboardingPages::Integration::buttonTitle() const {
  // The link comes before the pane, in the same order as the click handler in the window, so title
  // and action agree. The title names Tailscale because the "Away from home" row is the one row
  // that sets a link.
  if (link) return "Get Tailscale…";
  if (pane) return found ? "Change…" : "Set Up…";
  return "";
}

std::vector<OnboardingPages::Integration> OnboardingPages::integrationRows(
    const Onboarding::Capabilities& caps) {
  // A value the report leaves out counts as nothing there: no monitors, and further down no Game
  // Mode and no Home Assistant.
  int64_t monitors = caps.monitors.value_or(0);
  std::vector<std::string> developers;
  // The map is sorted by key, so the tools are listed in a steady order whatever order the daemon
  // sent.
  for (const auto& [key, present] : caps.developer) {
    if (present) developers.push_back(developerName(key));
  }
  std::vector<std::string> terminals;
  for (const auto& entry : caps.terminal.available) {
    // The plain shell is left out because every Mac has one: {"shell", "vaz", "tmux"} gives "Vaz"
    // and "tmux", and a list with just "shell" leaves this empty, which picks the simpler text
    // below.
    if (entry != "shell") terminals.push_back(entry == "vaz" ? "Vaz" : "tmux");
  }
  auto claude = caps.codingAgents.find("claudeCode");
  bool claudeCode = claude != caps.codingAgents.end() && claude->second;
  bool tailscale = caps.tailscale.running;
  bool gameMode = caps.gameMode.value_or(false);
  bool homeAssistant = caps.homeAssistant.value_or(false);

  std::vector<Integration> rows;
  // Filled by position, here and in the rows below, so the order of Integration's fields matters.
  // `always` is true in this row alone: it stays in the main list with Tailscale off, when it
  // carries the download link.
  Integration away{"Away from home", "globe", "teal",       "",
                   tailscale,        true,    std::nullopt, std::nullopt};
  if (tailscale) {
    away.detail =
        "Tailscale is on. Sign your iPhone in to the same Tailscale account and Tavlo "
        "works from anywhere.";
  } else {
    away.detail =
        "At home, Wi-Fi is all it takes. For anywhere else, put Tailscale on this Mac "
        "and your iPhone.";
    away.link = kTailscaleDownload;
  }
  rows.push_back(away);

  // The verb follows the number: 1 gives "1 monitor answers DDC", 2 gives "2 monitors answer DDC".
  // Without monitors there is no pane, and so no button.
  rows.push_back(
      {"Monitors", "display.2", "blue",
       monitors > 0
           ? std::to_string(monitors) + " monitor" + (monitors == 1 ? " answers" : "s answer") +
                 " DDC: switch inputs and set brightness and volume from your iPhone."
           : "No external monitors that answer DDC.",
       monitors > 0, false, monitors > 0 ? std::optional<std::string>("monitors") : std::nullopt,
       std::nullopt});
  // The button hangs on the monitors, not on Game Mode itself. With a monitor and Game Mode off
  // the row offers "Set Up…"; without monitors it has no button.
  rows.push_back(
      {"Game Mode", "gamecontroller.fill", "pink",
       gameMode
           ? "Hand a monitor to your console with one tap; your windows move to another screen."
           : "Hand a monitor to a console (PS5, Xbox, Switch) with one tap from your iPhone.",
       gameMode, false, monitors > 0 ? std::optional<std::string>("gameMode") : std::nullopt,
       std::nullopt});
  // The pane is set either way, so this row has a button in both states: "Change…" when connected,
  // "Set Up…" otherwise.
  rows.push_back(
      {"Home Assistant", "house.fill", "cyan",
       homeAssistant
           ? "Connected: displays and Game Mode follow your Home Assistant switches."
           : "Sleep and wake the displays, and follow Game Mode, from Home Assistant and Siri.",
       homeAssistant, false, "homeAssistant", std::nullopt});

  std::string terminalDetail = "Terminals on your iPhone open as shells on this Mac.";
  if (!terminals.empty()) {
    const auto& backend = caps.terminal.backend;
    terminalDetail = joined(terminals, " and ") + " found. Terminals on your iPhone open as " +
                     (backend == "vaz"    ? "Vaz tabs"
                      : backend == "tmux" ? "tmux windows"
                                          : "shells") +
                     ".";
  }
  // Found in any case, since a shell will do. The pane is offered when there is something besides
  // the shell to choose.
  rows.push_back({"Terminal", "apple.terminal.fill", "gray", terminalDetail, true, false,
                  terminals.empty() ? std::nullopt : std::optional<std::string>("terminal"),
                  std::nullopt});
  rows.push_back({"Developer tools", "hammer.fill", "orange",
                  developers.empty()
                      ? "No Docker, Herd, Valet or Homebrew services."
                      : joined(developers, ", ") + ": their services show in the iPhone app.",
                  !developers.empty(), false, std::nullopt, std::nullopt});
  rows.push_back(
      {"Claude Code", "sparkles", "purple",
       claudeCode ? "Your iPhone can show what Claude Code is working on." : "Not installed.",
       claudeCode, false, claudeCode ? std::optional<std::string>("claude") : std::nullopt,
       std::nullopt});
  return rows;
}

std::string OnboardingPages::moreNotFound(int count) {
  return std::to_string(count) + " more not found on this Mac";
}

std::string OnboardingPages::lookingAround(bool loading, bool serverRunning) {
  // A request still out or a running server both mean an answer can come. The other text needs
  // both to be false.
  if (loading || serverRunning) return "Looking around this Mac…";
  return "The server isn't running yet, so Tavlo can't look. You can carry on.";
}

OnboardingPages::Done OnboardingPages::done(bool screenRecording, bool accessibility,
                                            const std::vector<std::string>& deviceNames,
                                            const std::optional<std::string>& launchAtLoginError) {
  Done page;
  page.permissionsOk = screenRecording && accessibility;
  page.pairedOk = !deviceNames.empty();
  page.ready = page.permissionsOk && page.pairedOk;
  page.symbol = page.ready ? "checkmark.circle.fill" : "circle.dotted";
  page.title = page.ready ? "You're all set" : "Almost there";
  page.subtitle = page.ready ? "Open Tavlo on your iPhone: this Mac is waiting."
                             : "Tavlo is running, with a little left to do whenever you're ready.";
  page.permissionsText = page.permissionsOk
                             ? "Screen Recording and Accessibility are allowed"
                             : "Screen Recording and Accessibility are still off: your iPhone can "
                               "see stats, but not the screen.";
  page.pairedText = page.pairedOk
                        ? "Paired with " + listed(deviceNames)
                        : "No iPhone or iPad paired yet. Pair one now, or any time from the "
                          "Tavlo menu.";
  page.loginDetail =
      launchAtLoginError.value_or("So your iPhone can reach this Mac after a restart.");
  return page;
}

std::string OnboardingPages::listed(const std::vector<std::string>& names) {
  // Also covers the empty list, which gives an empty text and must not reach the `end() - 1` and
  // `back()` below. With three names the head is "A, B" and the result "A, B, and C".
  if (names.size() <= 2) return joined(names, " and ");
  std::vector<std::string> head(names.begin(), names.end() - 1);
  return joined(head, ", ") + ", and " + names.back();
}

}  // namespace tavlo
