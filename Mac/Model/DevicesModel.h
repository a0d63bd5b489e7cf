#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QObject>
#include <nlohmann/json_fwd.hpp>

namespace tavlo {

class DaemonClient;
class ModelRelay;

// The paired phones as the daemon reports them, and the actions on them: the Terminal & Files
// switch and unpairing. Lives on the GUI thread: every member is called there, every signal is
// emitted there, and a signal fires only when its property changed.
class DevicesModel : public QObject {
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

  // Why a device action failed.
  struct LocalError {
    // The daemon's status; 0 when it could not be reached.
    int status = 0;
    std::string message;

    static LocalError unreachable() { return {0, "the server isn't running"}; }
  };

  // Runs one status poll of the daemon and then `done`.
  using Refresh = std::function<void(std::function<void()> done)>;

  // Actions go to `daemon`; after each, the list is read again through `refresh`.
  DevicesModel(DaemonClient& daemon, Refresh refresh);
  ~DevicesModel() override;

  const std::vector<Device>& list() const { return devices_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::set<std::string>& busy() const { return busy_; }

  // The "devices" of a status reply: an absent key, or any element that is not an object, gives
  // no devices at all.
  void applyStatus(const nlohmann::json& status);

  // Switches a device's Terminal & Files access. The switch shows the new state at once and
  // flips back on failure. `device` is taken by value: it may be an element of `list()`, which
  // the action replaces.
  void setShell(Device device, bool on, std::function<void()> done = {});
  // Unpairs a device. A device the daemon no longer knows counts as revoked.
  void revoke(Device device, std::function<void()> done = {});

 signals:
  void listChanged();
  void errorChanged();
  void busyChanged();

 private:
  void postLocal(const std::string& name, const std::string& body,
                 std::function<void(std::optional<LocalError>)> done);
  void setLocalShell(const std::string& id, bool on);
  void setBusy(const std::string& id, bool busy);

  DaemonClient& daemon_;
  Refresh refresh_;
  std::shared_ptr<ModelRelay> relay_;

  std::vector<Device> devices_;
  std::optional<std::string> error_;
  std::set<std::string> busy_;
};

}  // namespace tavlo
