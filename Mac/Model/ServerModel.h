#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QObject>

#include "common/result.h"

namespace tavlo {

class AppServices;
class DaemonClient;
class DevicesModel;
class GeneralModel;
class ModelRelay;
struct LocalReply;

// The connection to the daemon: whether it answers, its version, and its LaunchAgent. Every status
// poll also hands the paired devices to `devices` and says hello to a daemon that does not watch
// this process or holds another pause than `general`'s; a change of the pause is said at once, so
// that the daemon refuses what it covers. Lives on the GUI thread, as the other models do.
class ServerModel : public QObject {
  Q_OBJECT

 public:
  ServerModel(AppServices& services, DaemonClient& daemon, DevicesModel& devices,
              const GeneralModel& general, std::chrono::milliseconds restartPollDelay);
  ~ServerModel() override;

  bool running() const { return running_; }
  const std::string& version() const { return version_; }
  // While the daemon does not answer: why, as its service manager and its log tell ("tavlod
  // exited with status 1: port 8777 is in use: ..."); "" when nothing tells or it answers.
  const std::string& problem() const { return problem_; }

  // One status poll of the daemon; `done` runs once its result has been applied.
  void refresh(std::function<void()> done = {});
  // Reloads the daemon's LaunchAgent in the background and polls its status a little later.
  void restart();

 signals:
  void runningChanged();
  void versionChanged();
  void problemChanged();

 private:
  void applyStatus(const Result<LocalReply>& reply);
  void sayHello();

  AppServices& services_;
  DaemonClient& daemon_;
  DevicesModel& devices_;
  const GeneralModel& general_;
  std::chrono::milliseconds restartPollDelay_;
  std::shared_ptr<ModelRelay> relay_;

  bool running_ = false;
  std::string version_;
  std::string problem_;
};

}  // namespace tavlo
