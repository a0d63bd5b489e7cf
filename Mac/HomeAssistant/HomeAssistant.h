#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "Mac/HomeAssistant/HomeAssistantConfig.h"

class QTimer;

namespace tavlo {

class WebSocketTask;

// The app's one connection to the user's Home Assistant server, mirroring two of its
// input_boolean switches: the displays switch (the Mac's displays awake or asleep, both ways) and
// the game-mode switch (handed to the monitors' game-mode sync). Lives on the GUI thread; every
// member is used there. A QObject so that what may outlive it (a settings pane's timers and late
// answers) can hold it in a QPointer.
class HomeAssistant : public QObject {
 public:
  struct Entity {
    std::string id;
    std::string name;
    bool operator==(const Entity&) const = default;
  };

  struct TestResult {
    std::optional<std::string> error;
    std::vector<Entity> switches;
  };

  // What the client does to the Mac's displays (`followDisplays` joins them to the app's own);
  // without them nothing is known to sleep and waking or sleeping does nothing.
  struct Displays {
    std::function<bool()> allAsleep;
    std::function<void()> wake;
    std::function<void()> sleep;
  };

  // The client's timing.
  struct Timing {
    std::chrono::milliseconds keepAliveEvery{std::chrono::seconds(30)};
    std::chrono::milliseconds silentLimit{std::chrono::seconds(90)};
    std::chrono::milliseconds retryAfter{std::chrono::seconds(10)};
    std::chrono::milliseconds testLimit{std::chrono::seconds(10)};
  };

  static HomeAssistant& shared();
  // A client of its own, for tests; reads `home-assistant.json` now.
  HomeAssistant();
  explicit HomeAssistant(Timing timing);
  ~HomeAssistant();
  HomeAssistant(const HomeAssistant&) = delete;
  HomeAssistant& operator=(const HomeAssistant&) = delete;

  // Starts the keep-alive tick and connects when a server and a token are set up; once.
  void start();
  // A new configuration and, when given, a new token; none of either disconnects and forgets.
  void reconfigure(const std::optional<HomeAssistantConfig>& config,
                   const std::optional<std::string>& token);
  // Turns the input_boolean `entity` on or off; false, sending nothing, while not connected.
  bool setBoolean(const std::string& entity, bool on);
  // The Mac's displays went to sleep (false) or woke (true): pushed to the displays switch.
  void displaysChanged(bool on);

  // Proves `url` and `token` on a connection of its own and lists the input_boolean switches,
  // sorted by name as a file browser sorts; `done` runs on the GUI thread.
  void test(const std::string& url, const std::string& token, std::function<void(TestResult)> done);

  const std::optional<HomeAssistantConfig>& config() const { return config_; }
  const std::optional<std::string>& problem() const { return problem_; }
  bool connected() const { return connected_; }

  void setDisplays(Displays displays) { displays_ = std::move(displays); }
  void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
  // Receives the game-mode switch's state as Home Assistant sent it, and whether it was the
  // state at subscription.
  void setGameWatcher(std::function<void(const std::string&, bool)> watcher) {
    gameWatcher_ = std::move(watcher);
  }
  // Told the entity of every `setBoolean` that Home Assistant answered with a failure.
  void setRefusedWatcher(std::function<void(const std::string& entity)> watcher) {
    refusedWatcher_ = std::move(watcher);
  }

 private:
  void openSocket();
  void handle(const std::string& text);
  void send(const std::string& text);
  int nextId() { return ++nextID_; }
  void dispatch(const std::string& entity, const std::string& state, bool initial);
  void monitorsChanged(const std::string& state, bool initial);
  void keepAlive();
  void dropAndRetry();
  void closeSocket();
  void setConnected(bool connected);

  Timing timing_;
  std::optional<HomeAssistantConfig> config_;
  std::optional<std::string> problem_;
  bool connected_ = false;
  std::shared_ptr<WebSocketTask> socket_;
  std::optional<std::string> token_;
  int nextID_ = 0;
  std::chrono::steady_clock::time_point lastHeard_;
  std::unique_ptr<QTimer> timer_;
  std::unique_ptr<QTimer> retry_;
  bool reconnecting_ = false;
  bool started_ = false;
  std::function<void()> onChange_;
  std::function<void(const std::string&, bool)> gameWatcher_;
  std::function<void(const std::string&)> refusedWatcher_;
  // The entity of each switch change sent on the current connection and not yet answered, by id.
  std::map<int, std::string> changesSent_;
  Displays displays_;
  // Cleared when the client goes, so late events of its sockets find nothing to act on.
  std::shared_ptr<HomeAssistant*> self_;
};

}  // namespace tavlo
