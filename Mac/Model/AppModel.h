#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <QObject>

#include "Mac/Model/AppServices.h"
#include "Mac/Model/DevicesModel.h"
#include "Mac/Model/GeneralModel.h"
#include "Mac/Model/PermissionsModel.h"
#include "Mac/Model/ServerModel.h"
#include "Mac/Screen/StreamServer.h"

namespace tavlo {

class DaemonClient;
class ModelRelay;

// The menu-bar app's driver and the root of its models: its initialiser starts the app's services
// in a fixed order and a refresh loop that keeps the permissions, the login-item state and the
// daemon's status current. Each concern has a model of its own that a view binds to: `general()`
// (pause, Open at login), `permissions()`, `devices()` and `server()`; the model itself holds what
// the servers report (the stream, the terminals) and the menu bar's summary of it all.
//
// Lives on the GUI thread: every member is called there, every signal is emitted there, and a
// signal fires only when its property changed.
class AppModel : public QObject {
  Q_OBJECT

 public:
  using Device = DevicesModel::Device;
  using Date = DevicesModel::Date;
  using LocalError = DevicesModel::LocalError;
  using AutomationStatus = PermissionsModel::AutomationStatus;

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

  GeneralModel& general() { return general_; }
  const GeneralModel& general() const { return general_; }
  PermissionsModel& permissions() { return permissions_; }
  const PermissionsModel& permissions() const { return permissions_; }
  DevicesModel& devices() { return devices_; }
  const DevicesModel& devices() const { return devices_; }
  ServerModel& server() { return server_; }
  const ServerModel& server() const { return server_; }

  const StreamStatus& stream() const { return stream_; }
  int terminals() const { return terminals_; }

  std::string menuBarImage() const;
  std::string menuBarDescription() const;

 signals:
  void streamChanged();
  void terminalsChanged();

 private:
  void refreshPass();

  std::shared_ptr<AppServices> services_;
  DaemonClient* daemon_;
  Options options_;
  std::shared_ptr<ModelRelay> relay_;

  GeneralModel general_;
  PermissionsModel permissions_;
  DevicesModel devices_;
  ServerModel server_;
  StreamStatus stream_;
  int terminals_ = 0;
};

}  // namespace tavlo
