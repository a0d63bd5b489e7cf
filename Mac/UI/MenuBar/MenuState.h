#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Mac/Model/DevicesModel.h"
#include "Mac/Model/Permission.h"
#include "Mac/Screen/StreamServer.h"

namespace tavlo {

// Everything the menu-bar panel shows, worked out from what the models hold, without drawing
// anything: the status line, the attention list, the update card, the devices section, the
// virtual-display card and the command rows.
struct MenuState {
  // What the panel reads.
  struct Inputs {
    bool paused = false;
    StreamStatus stream;
    int terminals = 0;
    bool serverRunning = false;
    // Why the server is not running, when something tells (`ServerModel::problem`).
    std::string serverProblem;
    bool screenRecording = false;
    bool accessibility = false;
    bool fullDiskAccess = false;
    // Why this computer can't give a missing permission, for those it can't.
    std::map<Permission, std::string> unavailable;
    std::vector<DevicesModel::Device> devices;
    std::optional<std::string> deviceError;
    // The versions of an update that is downloaded, and of one left to the app to announce.
    std::optional<std::string> updateReady;
    std::optional<std::string> updateWaiting;
    // The size of the virtual display a phone asked for, while there is one.
    struct Size {
      double width = 0;
      double height = 0;
    };
    std::optional<Size> virtualDisplay;
  };

  // The dot and the line under the app's name. `colour` names a system colour ("gray", "red",
  // "yellow", "green") or "ember".
  struct Status {
    std::string colour;
    std::string text;
    bool operator==(const Status&) const = default;
  };

  // One row of the attention card: the server, or a permission to grant.
  struct AttentionRow {
    std::optional<Permission> permission;  // none for the server row
    std::string title;
    std::string detail;
    std::string symbol;
    std::string tint;  // as `Status::colour`, or "secondary" or "warning"
    // Empty where nothing could help: a permission this computer can't give, whose detail then
    // says why.
    std::string button;
  };

  struct UpdateCard {
    std::string version;
    bool ready = false;
    std::string title;   // "Tavlo 1.2 is ready" / "... is available"
    std::string detail;  // "Your iPhone reconnects after the update."
    std::string button;  // "Restart to Update" / "View…"
  };

  // The card shown instead of the device list when no device is paired.
  struct EmptyDevices {
    std::string title;
    std::string detail;
    std::string button;
    bool buttonEnabled = false;
  };

  struct VirtualDisplayCard {
    std::string title;
    std::string detail;  // "1024×768 · goes away after 10 minutes unused"
    std::string button;
  };

  enum class Command { pair, settings, quit };
  struct CommandRow {
    Command command;
    std::string title;
    std::optional<char> key;   // with Command
    std::string shortcutText;  // "⌘," / "⌘Q"; empty without a key
  };

  Status status;
  bool remoteAccessOn = true;
  std::string remoteAccessHelp;
  // The permissions the user should grant now, in order.
  std::vector<Permission> attention;
  bool showsAttentionCard = false;
  std::vector<AttentionRow> attentionRows;
  std::optional<UpdateCard> update;
  // The devices, each shown as a compact device row under the heading "Devices".
  std::vector<DevicesModel::Device> devices;
  std::optional<EmptyDevices> emptyDevices;
  std::optional<std::string> deviceError;
  std::optional<VirtualDisplayCard> virtualDisplay;
  std::vector<CommandRow> commands;

  static MenuState make(const Inputs& inputs);
  // The status line alone: the first row of the priority table that holds.
  static Status statusOf(const Inputs& inputs);
};

}  // namespace tavlo
