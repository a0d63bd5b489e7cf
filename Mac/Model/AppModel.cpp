#include "Mac/Model/AppModel.h"

#include <unistd.h>
#include <cstdint>
#include <mutex>

#include <QMetaObject>
#include <QString>
#include <QTimer>
#include <nlohmann/json.hpp>

#include "Mac/Core/AppBundle.h"
#include "Mac/Core/AppLog.h"
#include "Mac/Model/DaemonClient.h"
#include "Mac/Setup/InstanceLock.h"
#include "Mac/Setup/Migration.h"
#include "platform/defaults/defaults.h"

namespace tavlo {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The device actions give up on a daemon that does not answer within 10 s; the status poll
// waits as long as any request of the app may.
constexpr auto kDeviceActionLimit = 10s;
constexpr auto kStatusLimit = 60s;

// Moves work from any thread onto the model's thread. Once the model is gone, work is dropped.
class AppModel::Relay {
 public:
  explicit Relay(AppModel* model) : model_(model) {}

  void post(std::function<void()> work) {
    std::lock_guard guard(mutex_);
    if (model_) QMetaObject::invokeMethod(model_, std::move(work), Qt::QueuedConnection);
  }
  void close() {
    std::lock_guard guard(mutex_);
    model_ = nullptr;
  }

 private:
  std::mutex mutex_;
  AppModel* model_;
};

namespace {

// Whether `pid` is a whole number that names this process; compared at full width, so a value
// beyond 32 bits never matches.
bool fitsThisProcess(const json& pid) {
  if (pid.is_number_unsigned()) return pid.get<uint64_t>() == uint64_t(::getpid());
  return pid.is_number_integer() && pid.get<int64_t>() == ::getpid();
}

// The "devices" of a status reply: an absent key, or any element that is not an object, gives
// no devices at all.
std::vector<AppModel::Device> devicesOf(const json& status) {
  std::vector<AppModel::Device> devices;
  auto list = status.find("devices");
  if (list == status.end() || !list->is_array()) return devices;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return {};
    AppModel::Device device;
    auto field = [&](const char* key) {
      auto it = entry.find(key);
      return it == entry.end() ? json() : *it;
    };
    device.id = field("id").is_string() ? field("id").get<std::string>() : "";
    device.name = field("name").is_string() ? field("name").get<std::string>() : "iPhone";
    device.lastSeen = AppModel::Date(std::chrono::duration<double>(
        field("lastSeen").is_number() ? field("lastSeen").get<double>() : 0));
    device.shell = field("shell").is_boolean() && field("shell").get<bool>();
    if (field("kind").is_string()) device.kind = field("kind").get<std::string>();
    devices.push_back(std::move(device));
  }
  return devices;
}

std::string writeJSON(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string AppModel::Device::symbol() const {
  std::string k = kind.value_or(
      QString::fromStdString(name).contains(QStringLiteral("iPad"), Qt::CaseInsensitive)
          ? "ipad"
          : "iphone");
  if (k == "ipad") return "ipad";
  if (k == "duo") return "iphone.duo";
  return "iphone";
}

const std::optional<std::string>& AppModel::other() {
  static InstanceLock lock(InstanceLock::defaultPath(), AppBundle::path().value_or(""));
  return lock.other();
}

AppModel::AppModel(Options options)
    : services_(options.services),
      daemon_(options.daemon ? options.daemon : &DaemonClient::shared()),
      options_(options),
      relay_(std::make_shared<Relay>(this)) {
  screenRecording_ = services_->screenRecording();
  accessibility_ = services_->accessibility();
  fullDiskAccess_ = services_->fullDiskAccess();
  paused_ = platform::Defaults::standard().boolValue("paused");
  launchAtLogin_ = services_->loginItemEnabled();

  Migration::run();

  if (auto other = services_->otherCopy()) {
    log("another Tavlo is running (" + *other + "); this copy quits");
    return;
  }

  services_->startStreamServer(paused_, [relay = relay_, this](const StreamStatus& status) {
    relay->post([this, status] { assign(stream_, status, &AppModel::streamChanged); });
  });
  services_->startLocalAPI();
  // The display, Home Assistant, away-mode and monitor services start here once the app has them.
  services_->startTerminalServer(paused_, [relay = relay_, this](int count) {
    relay->post([this, count] { assign(terminals_, count, &AppModel::terminalsChanged); });
  });
  services_->ensureLaunchAgent();
  offerLoginItem();
  QMetaObject::invokeMethod(
      this, [this] { refreshPass(); }, Qt::QueuedConnection);
}

AppModel::~AppModel() {
  relay_->close();
}

template <class T>
void AppModel::assign(T& field, T value, void (AppModel::*changed)()) {
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

void AppModel::setPaused(bool paused) {
  assign(paused_, paused, &AppModel::pausedChanged);
  (void)platform::Defaults::standard().setBool("paused", paused);
  services_->prefetchAccessCode();
  services_->applyPaused(paused);
}

void AppModel::setAutomation(AutomationStatus automation) {
  assign(automation_, automation, &AppModel::automationChanged);
}

std::string AppModel::menuBarImage() const {
  if (stream_.viewing || terminals_ > 0) return "MenuBarInUse";
  if (paused_) return "MenuBarPaused";
  if (!serverRunning_) return "MenuBarWaiting";
  return devices_.empty() ? "MenuBarWaiting" : "MenuBarReady";
}

std::string AppModel::menuBarDescription() const {
  if (stream_.viewing) return "Tavlo: your screen is being viewed";
  if (terminals_ > 0) return "Tavlo: an iPhone has a terminal open";
  if (paused_) return "Tavlo: remote access paused";
  if (!serverRunning_) return "Tavlo: server not running";
  return devices_.empty() ? "Tavlo: no iPhone paired yet" : "Tavlo: idle";
}

void AppModel::setLaunchAtLogin(bool on) {
  assign(launchAtLoginError_, std::optional<std::string>(), &AppModel::launchAtLoginErrorChanged);
  if (auto switched = services_->setLoginItem(on); !switched) {
    const std::string& reason = switched.error().message;
    log("launch at login: " + reason);
    assign(launchAtLoginError_,
           std::optional<std::string>(std::string("Couldn't ") + (on ? "turn on" : "turn off") +
                                      " Open at login: " + reason),
           &AppModel::launchAtLoginErrorChanged);
  }
  assign(launchAtLogin_, services_->loginItemEnabled(), &AppModel::launchAtLoginChanged);
}

// The first launch turns Open at login on without asking; the flag is set even when that fails,
// so it is never tried again on its own.
void AppModel::offerLoginItem() {
  auto& defaults = platform::Defaults::standard();
  if (defaults.boolValue("loginItemOffered")) return;
  (void)defaults.setBool("loginItemOffered", true);
  if (!launchAtLogin_) setLaunchAtLogin(true);
}

// One pass of the refresh loop; the next starts `refreshInterval` after this one has ended.
void AppModel::refreshPass() {
  assign(screenRecording_, services_->screenRecording(), &AppModel::screenRecordingChanged);
  assign(accessibility_, services_->accessibility(), &AppModel::accessibilityChanged);
  assign(fullDiskAccess_, services_->fullDiskAccess(), &AppModel::fullDiskAccessChanged);
  assign(launchAtLogin_, services_->loginItemEnabled(), &AppModel::launchAtLoginChanged);
  refreshServer([this] {
    QTimer::singleShot(options_.refreshInterval, Qt::PreciseTimer, this, [this] { refreshPass(); });
  });
}

void AppModel::refreshServer(std::function<void()> done) {
  daemon_->send({"GET", "/local/status", std::nullopt, "", kStatusLimit},
                [relay = relay_, this, done](Result<LocalReply> reply) {
                  relay->post([this, done, reply] {
                    applyStatus(reply);
                    if (done) done();
                  });
                });
}

void AppModel::applyStatus(const Result<LocalReply>& reply) {
  // Any reply whose body is a JSON object counts as an answer, whatever its status.
  json status = reply ? json::parse(reply->body, nullptr, false) : json();
  if (!status.is_object()) {
    assign(serverRunning_, false, &AppModel::serverRunningChanged);
    return;
  }
  assign(serverRunning_, true, &AppModel::serverRunningChanged);
  auto version = status.find("version");
  assign(serverVersion_,
         version != status.end() && version->is_string() ? version->get<std::string>() : "",
         &AppModel::serverVersionChanged);
  auto pid = status.find("appPid");
  if (pid == status.end() || !fitsThisProcess(*pid)) AppWatch::post(*daemon_, "hello", false);
  assign(devices_, devicesOf(status), &AppModel::devicesChanged);
}

void AppModel::postLocal(const std::string& name, const std::string& body,
                         std::function<void(std::optional<LocalError>)> done) {
  daemon_->send({"POST", "/local/" + name, body, "application/json", kDeviceActionLimit},
                [relay = relay_, done](Result<LocalReply> reply) {
                  std::optional<LocalError> error;
                  if (!reply) {
                    error = LocalError::unreachable();
                  } else if (reply->status < 200 || reply->status > 299) {
                    json answer = json::parse(reply->body, nullptr, false);
                    auto text = answer.is_object() ? answer.find("error") : answer.end();
                    error =
                        LocalError{reply->status,
                                   answer.is_object() && text != answer.end() && text->is_string()
                                       ? text->get<std::string>()
                                       : "error " + std::to_string(reply->status)};
                  }
                  relay->post([done, error] { done(error); });
                });
}

void AppModel::setLocalShell(const std::string& id, bool on) {
  auto devices = devices_;
  for (auto& device : devices) {
    if (device.id != id) continue;
    device.shell = on;
    break;
  }
  assign(devices_, std::move(devices), &AppModel::devicesChanged);
}

void AppModel::setBusy(const std::string& id, bool busy) {
  auto devices = busyDevices_;
  if (busy) {
    devices.insert(id);
  } else {
    devices.erase(id);
  }
  assign(busyDevices_, std::move(devices), &AppModel::busyDevicesChanged);
}

void AppModel::setShell(Device device, bool on, std::function<void()> done) {
  assign(deviceError_, std::optional<std::string>(), &AppModel::deviceErrorChanged);
  setBusy(device.id, true);
  setLocalShell(device.id, on);
  postLocal("device-shell", writeJSON({{"id", device.id}, {"on", on}}),
            [this, id = device.id, name = device.name, on, done](std::optional<LocalError> error) {
              if (error) {
                setLocalShell(id, !on);
                assign(deviceError_,
                       std::optional<std::string>("Couldn't turn Terminal & Files " +
                                                  std::string(on ? "on" : "off") + " for " + name +
                                                  ": " + error->message),
                       &AppModel::deviceErrorChanged);
              }
              refreshServer([this, id, done] {
                setBusy(id, false);
                if (done) done();
              });
            });
}

void AppModel::revoke(Device device, std::function<void()> done) {
  assign(deviceError_, std::optional<std::string>(), &AppModel::deviceErrorChanged);
  setBusy(device.id, true);
  postLocal("device-revoke", writeJSON({{"id", device.id}}),
            [this, id = device.id, name = device.name, done](std::optional<LocalError> error) {
              // A 404 says the daemon no longer knows the device: it is as good as revoked.
              if (!error || error->status == 404) {
                auto devices = devices_;
                std::erase_if(devices, [&](const Device& d) { return d.id == id; });
                assign(devices_, std::move(devices), &AppModel::devicesChanged);
              } else {
                assign(
                    deviceError_,
                    std::optional<std::string>("Couldn't revoke " + name + ": " + error->message),
                    &AppModel::deviceErrorChanged);
              }
              refreshServer([this, id, done] {
                setBusy(id, false);
                if (done) done();
              });
            });
}

void AppModel::restartServer() {
  services_->restartLaunchAgent();
  QTimer::singleShot(options_.restartPollDelay, this, [this] { refreshServer(); });
}

}  // namespace tavlo
