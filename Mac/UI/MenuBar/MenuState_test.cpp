/*
 * Checks MenuState as a plain function of its inputs, with no widgets, daemon or event loop. Each
 * test starts from ready(), changes a few fields and compares the parts of the result that should
 * follow. The priority of the status line is covered by a table of cases, and the cards and
 * command rows by tests that change the inputs step by step and call `make` again after each
 * change.
 */
#include "Mac/UI/MenuBar/MenuState.h"

#include <gtest/gtest.h>

namespace tavlo {
namespace {

using Inputs = MenuState::Inputs;
using Status = MenuState::Status;
using Device = DevicesModel::Device;

// A Mac where everything works and one phone is paired, which each case then changes.
Inputs ready() {
  // The device's fourth field is `shell`, false here, so a case can take away full disk access
  // without adding an attention row.
  Inputs in;
  in.serverRunning = true;
  in.stream.listening = true;
  in.screenRecording = in.accessibility = in.fullDiskAccess = true;
  in.devices = {Device{"d1", "Phone", {}, false, "iphone"}};
  return in;
}

// `change` is a plain function pointer, so a case's lambda can't capture anything; it works only
// on the Inputs it is given.
struct StatusCase {
  const char* name;
  void (*change)(Inputs&);
  Status status;
};

// Cases that set several fields at once pin the order of the checks in statusOf. Moving a check
// there should make one of them fail, even if each message still appears on its own.
TEST(MenuState, TheStatusIsTheFirstRowThatHolds) {
  const StatusCase cases[] = {
      {"paused wins over viewing",
       [](Inputs& in) {
         // Viewing and two terminals would each give an "ember" line, so the gray one shows that
         // the pause is checked before both.
         in.paused = true;
         in.stream.viewing = true;
         in.terminals = 2;
       },
       {"gray", "Paused. Your iPhone can't view or control this Mac."}},
      {"viewing a target",
       [](Inputs& in) {
         in.stream.viewing = true;
         in.stream.target = "Safari";
         // With the server down as well, the line must still name the target: activity is checked
         // before faults.
         in.serverRunning = false;
       },
       {"ember", "Your iPhone is viewing Safari"}},
      {"viewing without a target",
       [](Inputs& in) { in.stream.viewing = true; },
       {"ember", "Your iPhone is viewing your screen"}},
      {"one terminal",
       [](Inputs& in) { in.terminals = 1; },
       {"ember", "Your iPhone has a terminal open"}},
      {"three terminals",
       [](Inputs& in) { in.terminals = 3; },
       {"ember", "Your iPhone has 3 terminals open"}},
      {"server down",
       [](Inputs& in) {
         // A count of -1 must not read as an open terminal; it matches neither `== 1` nor `>= 2`.
         // The listener is down too, so the case also shows that the server's message comes before
         // the listener's.
         in.terminals = -1;
         in.serverRunning = false;
         in.stream.listening = false;
       },
       {"red", "The server isn't running"}},
      {"listener down without a reason",
       [](Inputs& in) { in.stream.listening = false; },
       {"red", "Screen streaming isn't running"}},
      {"listener down with a reason",
       [](Inputs& in) {
         in.stream.listening = false;
         // The reason replaces the general "Screen streaming isn't running" text word for word.
         in.stream.error = "port 8780 is in use";
       },
       {"red", "port 8780 is in use"}},
      {"an error wins over missing permissions",
       [](Inputs& in) {
         // The listener is still up here, so this reaches the separate check for an error while
         // listening, which comes before the one for permissions.
         in.stream.error = "capture failed";
         in.screenRecording = false;
       },
       {"red", "capture failed"}},
      {"screen recording missing",
       [](Inputs& in) { in.screenRecording = false; },
       {"yellow", "Setup isn't finished"}},
      {"accessibility missing",
       [](Inputs& in) { in.accessibility = false; },
       {"yellow", "Setup isn't finished"}},
      {"ready with a phone", [](Inputs&) {}, {"green", "Ready for your iPhone"}},
      {"ready to pair", [](Inputs& in) { in.devices.clear(); }, {"green", "Ready to pair"}},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case, so no change carries over to the next. Both calls are compared,
    // which also shows that `make` passes on the result of statusOf.
    Inputs in = ready();
    c.change(in);
    EXPECT_EQ(MenuState::statusOf(in), c.status) << c.name;
    EXPECT_EQ(MenuState::make(in).status, c.status) << c.name;
  }
}

// The switch is the opposite of `paused`, and its help text says what pressing it would do, not
// what state it is in.
TEST(MenuState, TheRemoteAccessSwitchFollowsThePause) {
  Inputs in = ready();
  EXPECT_TRUE(MenuState::make(in).remoteAccessOn);
  EXPECT_EQ(MenuState::make(in).remoteAccessHelp,
            "Pause: stop your iPhone from viewing or controlling this Mac");
  in.paused = true;
  EXPECT_FALSE(MenuState::make(in).remoteAccessOn);
  EXPECT_EQ(MenuState::make(in).remoteAccessHelp,
            "Let your iPhone view and control this Mac again");
}

TEST(MenuState, TheAttentionCardListsTheServerAndWhatToGrant) {
  Inputs in = ready();
  EXPECT_FALSE(MenuState::make(in).showsAttentionCard);

  // All granted and the daemon down: only the server row.
  in.serverRunning = false;
  auto state = MenuState::make(in);
  ASSERT_TRUE(state.showsAttentionCard);
  // ASSERT and not EXPECT, because the lines below index the first row, which must exist.
  ASSERT_EQ(state.attentionRows.size(), 1u);
  EXPECT_EQ(state.attentionRows[0].title, "Server");
  EXPECT_EQ(state.attentionRows[0].detail, "Your iPhone can't reach this Mac until it runs.");
  EXPECT_EQ(state.attentionRows[0].button, "Restart");
  // With the reason the supervisor and the daemon's log gave.
  in.serverProblem = "tavlod exited with status 1: port 8777 is in use: is another tavlod running?";
  // Calls `make` again with the problem set, while `state` keeps the earlier result. The problem
  // goes in parentheses before the final full stop.
  EXPECT_EQ(
      MenuState::make(in).attentionRows[0].detail,
      "Your iPhone can't reach this Mac until it runs (tavlod exited with status 1: port 8777 "
      "is in use: is another tavlod running?).");
  EXPECT_EQ(state.attentionRows[0].tint, "red");

  // Full disk access only once a device may browse files; automation never.
  in = ready();
  // The only device has no shell, so the missing access isn't worth asking for and the list stays
  // empty.
  in.fullDiskAccess = false;
  EXPECT_TRUE(MenuState::make(in).attention.empty());
  in.devices.push_back(Device{"d2", "Tablet", {}, true, "ipad"});
  in.screenRecording = in.accessibility = false;
  state = MenuState::make(in);
  // The order counts: the permissions come in the fixed order of attentionOf, whatever order the
  // inputs were changed in.
  EXPECT_EQ(state.attention,
            (std::vector<Permission>{Permission::screenRecording, Permission::accessibility,
                                     Permission::fullDiskAccess}));
  ASSERT_EQ(state.attentionRows.size(), 3u);
  // The server runs again in these inputs, so there is no server row and the permissions start at
  // index 0.
  EXPECT_EQ(state.attentionRows[0].title, "Screen Recording");
  EXPECT_EQ(state.attentionRows[0].symbol, "exclamationmark.triangle.fill");
  EXPECT_EQ(state.attentionRows[0].tint, "warning");
  EXPECT_EQ(state.attentionRows[2].detail,
            "Files and Terminal reach every folder, without macOS asking at the Mac each time.");
  // Full disk access is marked optional in permissionInfo, which gives it the info symbol and the
  // quiet tint instead of the warning ones.
  EXPECT_EQ(state.attentionRows[2].symbol, "info.circle.fill");
  EXPECT_EQ(state.attentionRows[2].tint, "secondary");
  for (const auto& row : state.attentionRows) EXPECT_EQ(row.button, "Allow…");

  // What this computer can't give offers nothing to press: the detail says why instead.
  in.unavailable = {{Permission::screenRecording, "There's no X display to show."}};
  // The row keeps its place and title; only its detail and button change. Accessibility, which has
  // no entry in the map, keeps its "Allow…" button.
  state = MenuState::make(in);
  ASSERT_EQ(state.attentionRows.size(), 3u);
  EXPECT_EQ(state.attentionRows[0].title, "Screen Recording");
  EXPECT_EQ(state.attentionRows[0].detail, "There's no X display to show.");
  EXPECT_EQ(state.attentionRows[0].button, "");
  EXPECT_EQ(state.attentionRows[1].button, "Allow…");
}

TEST(MenuState, TheUpdateCardPrefersAReadyUpdate) {
  Inputs in = ready();
  EXPECT_FALSE(MenuState::make(in).update);
  in.updateWaiting = "1.3";
  auto card = MenuState::make(in).update;
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Tavlo 1.3 is available");
  EXPECT_EQ(card->detail, "Your iPhone reconnects after the update.");
  EXPECT_EQ(card->button, "View…");
  // The waiting 1.3 is still set, so both are known now. The ready 1.2 wins although its number is
  // lower, because being downloaded decides, not the version.
  in.updateReady = "1.2";
  card = MenuState::make(in).update;
  ASSERT_TRUE(card);
  EXPECT_TRUE(card->ready);
  EXPECT_EQ(card->title, "Tavlo 1.2 is ready");
  EXPECT_EQ(card->button, "Restart to Update");
}

TEST(MenuState, DevicesAndThePairEntry) {
  using Command = MenuState::Command;
  // Reduces the rows to their commands in order, so one comparison checks which rows there are,
  // their order and that there are no extra ones.
  auto commands = [](const MenuState& state) {
    std::vector<Command> out;
    for (const auto& row : state.commands) out.push_back(row.command);
    return out;
  };

  Inputs in = ready();
  auto state = MenuState::make(in);
  EXPECT_EQ(state.devices.size(), 1u);
  EXPECT_FALSE(state.emptyDevices);
  EXPECT_EQ(commands(state), (std::vector{Command::pair, Command::settings, Command::quit}));
  EXPECT_EQ(state.commands[0].title, "Pair iPhone or iPad…");
  EXPECT_EQ(state.commands[1].shortcutText, "⌘,");
  EXPECT_EQ(state.commands[2].title, "Quit Tavlo");
  EXPECT_EQ(state.commands[2].shortcutText, "⌘Q");

  // No device: the card's button pairs, and no command row does.
  in.devices.clear();
  // The pair entry moves from the command rows to the empty-devices card, so there is one way to
  // pair and not two.
  state = MenuState::make(in);
  ASSERT_TRUE(state.emptyDevices);
  EXPECT_EQ(state.emptyDevices->title, "No devices paired yet");
  EXPECT_EQ(state.emptyDevices->detail,
            "Show a code on this Mac and scan it with Tavlo on your iPhone or iPad.");
  EXPECT_TRUE(state.emptyDevices->buttonEnabled);
  EXPECT_EQ(commands(state), (std::vector{Command::settings, Command::quit}));

  // Server down: no way to pair at all, and devices from the last good reply stay listed.
  in.serverRunning = false;
  // Still without devices: the card stays but its button is disabled, and no pair row comes back
  // in its place.
  state = MenuState::make(in);
  EXPECT_EQ(state.emptyDevices->detail, "Pairing needs the server running.");
  EXPECT_FALSE(state.emptyDevices->buttonEnabled);
  in = ready();
  // Now with a device and the server down: the list stays, while the pair row goes because it
  // needs a running server as well as a device.
  in.serverRunning = false;
  in.deviceError = "Couldn't revoke Phone: the server isn't running";
  state = MenuState::make(in);
  EXPECT_EQ(state.devices.size(), 1u);
  EXPECT_EQ(commands(state), (std::vector{Command::settings, Command::quit}));
  EXPECT_EQ(state.deviceError, in.deviceError);
}

TEST(MenuState, TheVirtualDisplayCardDropsFractions) {
  Inputs in = ready();
  EXPECT_FALSE(MenuState::make(in).virtualDisplay);
  // Both fractions are cut off: 1024.7 becomes 1024, where rounding would give 1025, and 768.2
  // becomes 768.
  in.virtualDisplay = Inputs::Size{1024.7, 768.2};
  auto card = MenuState::make(in).virtualDisplay;
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "iPhone display");
  EXPECT_EQ(card->detail, "1024×768 · goes away after 10 minutes unused");
  EXPECT_EQ(card->button, "Remove");
}

}  // namespace
}  // namespace tavlo
