#pragma once

#include <functional>
#include <string>

#include "Mac/Model/DevicesModel.h"

namespace tavlo {

// A modal question before an action on a device: the first button confirms, "Cancel" answers
// Escape.
struct Confirmation {
  enum class Style { warning, critical };

  Style style = Style::warning;
  std::string message;
  std::string informative;
  std::string confirmTitle;
  // Whether the confirming button is marked as destroying something.
  bool destructive = false;

  // Before a device may open a shell and browse files.
  static Confirmation allowShell(const std::string& deviceName);
  // Before a device is unpaired.
  static Confirmation revoke(const std::string& deviceName);
};

// Asks the user; true only when the confirming button was chosen.
using Confirm = std::function<bool(const Confirmation&)>;

// The texts of a device row that do not depend on how it is drawn.
class DeviceRowTexts {
 public:
  using Date = DevicesModel::Date;

  // "Not connected yet", "Active now" (seen less than 90 s ago, or in the future), or "Last seen "
  // and how long ago.
  static std::string lastSeen(Date lastSeen, Date now);
  // How long ago `then` was, in words with named days and weeks ("5 minutes ago", "yesterday",
  // "last week", "3 months ago").
  static std::string relative(Date then, Date now);

  static std::string actionsHelp(const std::string& name) { return "More for " + name; }
  static std::string actionsLabel(const std::string& name) { return "Actions for " + name; }
  static std::string shellLabel(const std::string& name) { return "Terminal & Files for " + name; }
};

// What a device row does when its switch or its revoke action is used: asks first where the
// action needs it, then hands the action to the model. Everything is passed in, so a row that goes
// away while its question is up leaves nothing dangling. GUI thread.
class DeviceRowActions {
 public:
  // Turning Terminal & Files on asks first; turning it off does not. False when the user refused.
  static bool setShell(DevicesModel& model, const Confirm& confirm,
                       const DevicesModel::Device& device, bool on);
  static void revoke(DevicesModel& model, const Confirm& confirm,
                     const DevicesModel::Device& device);
};

}  // namespace tavlo
