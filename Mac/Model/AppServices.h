#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Mac/Model/PermissionsModel.h"
#include "Mac/Screen/StreamServer.h"
#include "common/result.h"

namespace tavlo {

// What the models start, read and drive: the app's own services in production, recorders in
// tests. Called on the models' thread.
class AppServices {
 public:
  virtual ~AppServices() = default;

  // The permissions, read at start and on every refresh pass.
  virtual bool screenRecording() = 0;
  virtual bool accessibility() = 0;
  virtual bool fullDiskAccess() = 0;
  // Asks for screen recording (the system prompts the first time); whether it is granted.
  virtual bool requestScreenRecording() = 0;
  // Lets the system prompt for accessibility when the app is not trusted yet.
  virtual void promptAccessibility() = 0;
  // Why screen recording, accessibility or full disk access can't be had on this computer,
  // when it isn't granted and nothing the app could ask would change that; read with the flags.
  virtual std::optional<std::string> unavailable(Permission permission) = 0;
  // Checks whether the app may automate the login window, letting the system ask the user when
  // `ask` is set; `done` gets the answer, and why automation can't be had here when nothing can
  // change it, on any thread. Returns at once.
  using AutomationDone = std::function<void(PermissionsModel::AutomationStatus,
                                            std::optional<std::string> unavailable)>;
  virtual void checkAutomation(bool ask, AutomationDone done) = 0;
  // Opens a System Settings page by its URL; a failure is logged.
  virtual void openSettingsPage(const std::string& url) = 0;
  // Starts a new copy of the app a moment from now and quits this one.
  virtual void relaunch() = 0;
  // Open at login.
  virtual bool loginItemEnabled() = 0;
  virtual Result<void> setLoginItem(bool on) = 0;
  // Another copy of the app that already runs: its bundle path, "?" when it is unknown.
  virtual std::optional<std::string> otherCopy() = 0;

  // The servers, started in the model's order. Their callbacks may come on any thread.
  virtual void startStreamServer(bool paused,
                                 std::function<void(const StreamStatus&)> onStatus) = 0;
  virtual void startLocalAPI() = 0;
  // The displays' sleep and wake, told to the log and to Home Assistant.
  virtual void startDisplays() = 0;
  // The connection to the user's Home Assistant, when one is set up.
  virtual void startHomeAssistant() = 0;
  virtual void startTerminalServer(bool paused, std::function<void(int)> onChange) = 0;
  // The monitor controller: finds the monitors and starts polling them.
  virtual void startMonitors() = 0;
  // Each returns at once; the work runs on a background thread.
  virtual void ensureLaunchAgent() = 0;
  virtual void restartLaunchAgent() = 0;
  // Why the daemon is not running, as far as its service manager and its log tell; "" when they
  // tell nothing. Reads a file: quick, but not for a hot path.
  virtual std::string serverProblem() = 0;
  virtual void prefetchAccessCode() = 0;
  // Hands an assignment of `paused` to the servers: the stream server takes the value, and
  // pausing detaches every terminal connection.
  virtual void applyPaused(bool paused) = 0;

  // The app's own services.
  static std::shared_ptr<AppServices> system();
};

}  // namespace tavlo
