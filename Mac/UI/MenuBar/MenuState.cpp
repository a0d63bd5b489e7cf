/*
 * Turns one set of Inputs into everything the panel shows, with no state kept between calls, so
 * equal inputs give equal results. `make` takes the status line from statusOf and the missing
 * permissions from attentionOf, then builds the cards and command rows from those and the inputs.
 * Whether the server runs affects several parts at once: the status, the attention card, the
 * empty-devices button and the pair command.
 */
#include "Mac/UI/MenuBar/MenuState.h"

#include <algorithm>
#include <cstdio>

namespace tavlo {
namespace {

using Inputs = MenuState::Inputs;

// The order of the checks is the order of the rows on the card. With all three missing and one
// shell device the result is screen recording, accessibility, full disk access; without such a
// device only the first two.
std::vector<Permission> attentionOf(const Inputs& in) {
  std::vector<Permission> out;
  if (!in.screenRecording) out.push_back(Permission::screenRecording);
  if (!in.accessibility) out.push_back(Permission::accessibility);
  // Full disk access matters once a device may browse files; automation is never asked for here.
  bool anyShell = std::any_of(in.devices.begin(), in.devices.end(),
                              [](const DevicesModel::Device& device) { return device.shell; });
  if (!in.fullDiskAccess && anyShell) out.push_back(Permission::fullDiskAccess);
  return out;
}

// The cast drops the fraction instead of rounding: 1179.6 gives "1179". The value must fit a long
// long; the longest such number takes 20 characters, well within the buffer.
std::string whole(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
  return text;
}

}  // namespace

// The order of the checks is the priority, and the first that holds returns. What the phone is
// doing comes before any fault, so a viewing phone is reported even while the server is down.
MenuState::Status MenuState::statusOf(const Inputs& in) {
  if (in.paused) return {"gray", "Paused. Your iPhone can't view or control this Mac."};
  if (in.stream.viewing) {
    return {"ember", "Your iPhone is viewing " +
                         (in.stream.target.empty() ? "your screen" : in.stream.target)};
  }
  // Zero and negative counts match neither check and fall through to the server's state.
  if (in.terminals == 1) return {"ember", "Your iPhone has a terminal open"};
  if (in.terminals >= 2) {
    return {"ember", "Your iPhone has " + std::to_string(in.terminals) + " terminals open"};
  }
  if (!in.serverRunning) return {"red", "The server isn't running"};
  if (!in.stream.listening)
    return {"red", in.stream.error.value_or("Screen streaming isn't running")};
  // Reached only while listening, so this is an error that left the listener up. It still outranks
  // unfinished setup.
  if (in.stream.error) return {"red", *in.stream.error};
  // Full disk access is left out on purpose of the result: lacking it shows on the attention card
  // but doesn't turn the line yellow.
  if (!in.screenRecording || !in.accessibility) return {"yellow", "Setup isn't finished"};
  if (!in.devices.empty()) return {"green", "Ready for your iPhone"};
  return {"green", "Ready to pair"};
}

MenuState MenuState::make(const Inputs& in) {
  MenuState state;
  state.status = statusOf(in);
  state.remoteAccessOn = !in.paused;
  state.remoteAccessHelp = in.paused
                               ? "Let your iPhone view and control this Mac again"
                               : "Pause: stop your iPhone from viewing or controlling this Mac";

  state.attention = attentionOf(in);
  // A stopped server opens the card even when no permission is missing. Its row is added before
  // the permissions, so it comes first.
  state.showsAttentionCard = !state.attention.empty() || !in.serverRunning;
  if (!in.serverRunning) {
    state.attentionRows.push_back(
        {std::nullopt, "Server",
         in.serverProblem.empty()
             ? "Your iPhone can't reach this Mac until it runs."
             : "Your iPhone can't reach this Mac until it runs (" + in.serverProblem + ").",
         "exclamationmark.triangle.fill", "red", "Restart"});
  }
  for (auto permission : state.attention) {
    const auto& info = permissionInfo(permission);
    // An entry here means this computer can't give the permission. The row stays, but shows the
    // entry's reason as its detail and an empty button text.
    auto unavailable = in.unavailable.find(permission);
    bool canAsk = unavailable == in.unavailable.end();
    state.attentionRows.push_back(
        {permission, std::string(info.title),
         canAsk ? std::string(info.description) : unavailable->second,
         info.isOptional ? "info.circle.fill" : "exclamationmark.triangle.fill",
         info.isOptional ? "secondary" : "warning", canAsk ? "Allow…" : ""});
  }

  // A downloaded update wins when both are set, and the two versions aren't compared: 1.2 ready
  // hides 1.3 waiting.
  if (in.updateReady) {
    state.update = UpdateCard{*in.updateReady, true, "Tavlo " + *in.updateReady + " is ready",
                              "Your iPhone reconnects after the update.", "Restart to Update"};
  } else if (in.updateWaiting) {
    state.update =
        UpdateCard{*in.updateWaiting, false, "Tavlo " + *in.updateWaiting + " is available",
                   "Your iPhone reconnects after the update.", "View…"};
  }

  // Copied whatever the server's state, so devices already known stay listed while it is down.
  state.devices = in.devices;
  if (in.devices.empty()) {
    state.emptyDevices = EmptyDevices{
        "No devices paired yet",
        in.serverRunning ? "Show a code on this Mac and scan it with Tavlo on your iPhone or iPad."
                         : "Pairing needs the server running.",
        "Pair iPhone or iPad…", in.serverRunning};
  }
  state.deviceError = in.deviceError;

  if (in.virtualDisplay) {
    state.virtualDisplay = VirtualDisplayCard{"iPhone display",
                                              whole(in.virtualDisplay->width) + "×" +
                                                  whole(in.virtualDisplay->height) +
                                                  " · goes away after 10 minutes unused",
                                              "Remove"};
  }

  // With no device the pair entry is the devices card's button; with the server down there is
  // no way to pair at all.
  if (in.serverRunning && !in.devices.empty()) {
    state.commands.push_back({Command::pair, "Pair iPhone or iPad…", std::nullopt, ""});
  }
  // These two rows are added for any inputs, after the pair row when there is one.
  state.commands.push_back({Command::settings, "Settings…", ',', "⌘,"});
  state.commands.push_back({Command::quit, "Quit Tavlo", 'q', "⌘Q"});
  return state;
}

}  // namespace tavlo
