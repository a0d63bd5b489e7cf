#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>

#include "Mac/Screen/StreamServer.h"
#include "common/result.h"

namespace tavlo {

class DaemonClient;
struct LocalReply;

// What the model starts, reads and drives: the app's own services in production, recorders in
// tests. Called on the model's thread.
class AppServices {
 public:
  virtual ~AppServices() = default;

  // The permissions, read at start and on every refresh pass.
  virtual bool screenRecording() = 0;
  virtual bool accessibility() = 0;
  virtual bool fullDiskAccess() = 0;
  // Open at login.
  virtual bool loginItemEnabled() = 0;
  virtual Result<void> setLoginItem(bool on) = 0;
  // Another copy of the app that already runs: its bundle path, "?" when it is unknown.
  virtual std::optional<std::string> otherCopy() = 0;

  // The servers, started in the model's order. Their callbacks may come on any thread.
  virtual void startStreamServer(bool paused,
                                 std::function<void(const StreamStatus&)> onStatus) = 0;
  virtual void startLocalAPI() = 0;
  virtual void startTerminalServer(bool paused, std::function<void(int)> onChange) = 0;
  // Each returns at once; the work runs on a background thread.
  virtual void ensureLaunchAgent() = 0;
  virtual void restartLaunchAgent() = 0;
  virtual void prefetchAccessCode() = 0;
  // Hands an assignment of `paused` to the servers: the stream server takes the value, and
  // pausing detaches every terminal connection.
  virtual void applyPaused(bool paused) = 0;

  // The app's own services.
  static std::shared_ptr<AppServices> system();
};

// The menu-bar app's one observable state object and the driver of the whole app: its
// initialiser starts the app's services in a fixed order and a refresh loop that keeps the
// permission flags, the login-item state and the daemon's status current.
//
// Lives on the GUI thread: every member is called there, every signal is emitted there, and a
// signal fires only when its property changed.
class AppModel : public QObject {
  Q_OBJECT

 public:
  // Unix time in seconds, as the daemon gives it.
  using Date = std::chrono::time_point<std::chrono::system_clock, std::chrono::duration<double>>;

  // A paired phone as the daemon reports it.
  struct Device {
    std::string id;
    std::string name;
    Date lastSeen;
    bool shell = false;  // the Terminal & Files switch
    std::optional<std::string> kind;

    // The symbol image that stands for the device: "ipad", "iphone.duo" or "iphone".
    std::string symbol() const;
    bool operator==(const Device&) const = default;
  };

  enum class AutomationStatus { unknown, allowed, denied, notAsked };

  // Why a device action failed.
  struct LocalError {
    // The daemon's status; 0 when it could not be reached.
    int status = 0;
    std::string message;

    static LocalError unreachable() { return {0, "the server isn't running"}; }
    bool isUnreachable() const { return status == 0; }
  };

  struct Options {
    // Required; `shared()` runs with `AppServices::system()`.
    std::shared_ptr<AppServices> services;
    // Default: `DaemonClient::shared()`.
    DaemonClient* daemon = nullptr;
    // Between the end of one refresh pass and the start of the next.
    std::chrono::milliseconds refreshInterval{4000};
    // From a restart of the daemon to the status poll that follows it.
    std::chrono::milliseconds restartPollDelay{2000};
  };

  // The app's model with the app's own services, made at first use on the GUI thread (after the
  // application object) and kept for the life of the process. Defined by the composition root.
  static AppModel& shared();
  // Another running copy of this app, found once per process by the single-instance lock: its
  // bundle path, or "?". The model asks first, after the migration.
  static const std::optional<std::string>& other();

  // Runs the start-up: reads the initial state, migrates, and unless another copy runs, starts
  // the services and, once control returns to the event loop, the refresh loop.
  explicit AppModel(Options options);
  ~AppModel() override;

  const StreamStatus& stream() const { return stream_; }
  bool screenRecording() const { return screenRecording_; }
  bool accessibility() const { return accessibility_; }
  bool fullDiskAccess() const { return fullDiskAccess_; }
  AutomationStatus automation() const { return automation_; }
  const std::vector<Device>& devices() const { return devices_; }
  bool serverRunning() const { return serverRunning_; }
  const std::string& serverVersion() const { return serverVersion_; }
  bool paused() const { return paused_; }
  int terminals() const { return terminals_; }
  bool launchAtLogin() const { return launchAtLogin_; }
  const std::optional<std::string>& launchAtLoginError() const { return launchAtLoginError_; }
  const std::optional<std::string>& deviceError() const { return deviceError_; }
  const std::set<std::string>& busyDevices() const { return busyDevices_; }

  // Every assignment is saved and handed to the servers, even of an equal value; observers hear
  // only of a change.
  void setPaused(bool paused);
  void setAutomation(AutomationStatus automation);

  std::string menuBarImage() const;
  std::string menuBarDescription() const;

  // Switches Open at login; a failure shows in `launchAtLoginError`.
  void setLaunchAtLogin(bool on);

  // One status poll of the daemon; `done` runs once its result has been applied.
  void refreshServer(std::function<void()> done = {});
  // Switches a device's Terminal & Files access. The switch shows the new state at once and
  // flips back on failure. `device` is taken by value: it may be an element of `devices()`,
  // which the action replaces.
  void setShell(Device device, bool on, std::function<void()> done = {});
  // Unpairs a device. A device the daemon no longer knows counts as revoked.
  void revoke(Device device, std::function<void()> done = {});
  // Reloads the daemon's LaunchAgent in the background and polls its status a little later.
  void restartServer();

  class Relay;

 signals:
  void streamChanged();
  void screenRecordingChanged();
  void accessibilityChanged();
  void fullDiskAccessChanged();
  void automationChanged();
  void devicesChanged();
  void serverRunningChanged();
  void serverVersionChanged();
  void pausedChanged();
  void terminalsChanged();
  void launchAtLoginChanged();
  void launchAtLoginErrorChanged();
  void deviceErrorChanged();
  void busyDevicesChanged();

 private:
  template <class T>
  void assign(T& field, T value, void (AppModel::*changed)());

  void refreshPass();
  void offerLoginItem();
  void applyStatus(const Result<LocalReply>& reply);
  void postLocal(const std::string& name, const std::string& body,
                 std::function<void(std::optional<LocalError>)> done);
  void setLocalShell(const std::string& id, bool on);
  void setBusy(const std::string& id, bool busy);

  std::shared_ptr<AppServices> services_;
  DaemonClient* daemon_;
  Options options_;
  std::shared_ptr<Relay> relay_;

  StreamStatus stream_;
  bool screenRecording_ = false;
  bool accessibility_ = false;
  bool fullDiskAccess_ = false;
  AutomationStatus automation_ = AutomationStatus::unknown;
  std::vector<Device> devices_;
  bool serverRunning_ = false;
  std::string serverVersion_;
  bool paused_ = false;
  int terminals_ = 0;
  bool launchAtLogin_ = false;
  std::optional<std::string> launchAtLoginError_;
  std::optional<std::string> deviceError_;
  std::set<std::string> busyDevices_;
};

}  // namespace tavlo
