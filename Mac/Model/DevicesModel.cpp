/*
 * Turns the daemon's status reply into the device list, and sends the switch and unpair requests
 * back to it. An action clears the last error, marks the device busy and posts a small JSON body
 * through the client. The reply comes in on the I/O context and is relayed to the model's thread,
 * where the list or the error is updated. A refresh then runs, and the busy mark goes and the
 * caller's callback runs only once that refresh has finished.
 */
#include "Mac/Model/DevicesModel.h"

#include <QString>
#include <nlohmann/json.hpp>

#include "Mac/Model/DaemonClient.h"
#include "Mac/Model/ModelRelay.h"
#include "common/json.h"

namespace tavlo {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The device actions give up on a daemon that does not answer within 10 s.
constexpr auto kDeviceActionLimit = 10s;

std::vector<DevicesModel::Device> devicesOf(const json& status) {
  std::vector<DevicesModel::Device> devices;
  const json* list = json_array(status, "devices");
  if (!list) return devices;
  for (const auto& entry : *list) {
    if (!entry.is_object()) return {};
    // Missing keys don't drop an entry: {} becomes a device with an empty id, the name "iPhone",
    // the switch off and a last-seen time of 0, the Unix epoch.
    DevicesModel::Device device;
    device.id = json_string(entry, "id").value_or("");
    device.name = json_string(entry, "name").value_or("iPhone");
    device.lastSeen = DevicesModel::Date(
        std::chrono::duration<double>(json_number(entry, "lastSeen").value_or(0)));
    device.shell = json_bool(entry, "shell").value_or(false);
    if (auto kind = json_string(entry, "kind")) device.kind = *kind;
    devices.push_back(std::move(device));
  }
  return devices;
}

std::string writeJSON(const json& value) {
  // The replace handler puts U+FFFD where a string holds invalid UTF-8; the default strict handler
  // would throw instead.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string DevicesModel::Device::symbol() const {
  // A kind from the daemon wins over the name: "duo" on a device called "My iPad" gives
  // "iphone.duo". The name is searched only when there is no kind, and an unknown kind ends as
  // "iphone".
  std::string k = kind.value_or(
      QString::fromStdString(name).contains(QStringLiteral("iPad"), Qt::CaseInsensitive)
          ? "ipad"
          : "iphone");
  if (k == "ipad") return "ipad";
  if (k == "duo") return "iphone.duo";
  return "iphone";
}

DevicesModel::DevicesModel(DaemonClient& daemon, Refresh refresh)
    : daemon_(daemon), refresh_(std::move(refresh)), relay_(std::make_shared<ModelRelay>(this)) {}

DevicesModel::~DevicesModel() {
  // Replies still under way hold the relay, not the model, so closing it here keeps their
  // callbacks from running on a destroyed object.
  relay_->close();
}

void DevicesModel::applyStatus(const json& status) {
  // The comparison covers the order and each field of a device, so a newer `lastSeen` alone emits
  // listChanged.
  assignField(this, devices_, devicesOf(status), &DevicesModel::listChanged);
}

void DevicesModel::postLocal(const std::string& name, const std::string& body,
                             std::function<void(std::optional<LocalError>)> done) {
  daemon_.send(
      {"POST", "/local/" + name, body, "application/json", kDeviceActionLimit},
      [relay = relay_, done](Result<LocalReply> reply) {
        std::optional<LocalError> error;
        if (!reply) {
          error = LocalError::unreachable();
        } else if (reply->status < 200 || reply->status > 299) {
          // The daemon's own "error" text is preferred; an object without one, sent with status
          // 500, gives "error 500".
          json answer = parse_json<json>(reply->body);
          error = LocalError{
              reply->status,
              json_string(answer, "error").value_or("error " + std::to_string(reply->status))};
        }
        relay->post([done, error] { done(error); });
      });
}

void DevicesModel::setLocalShell(const std::string& id, bool on) {
  // The change is made on a copy because assignField compares it with the stored list. Edited in
  // place, the two would be equal and no signal would go out. An id that has left the list in the
  // meantime changes nothing.
  auto devices = devices_;
  for (auto& device : devices) {
    if (device.id != id) continue;
    device.shell = on;
    break;
  }
  assignField(this, devices_, std::move(devices), &DevicesModel::listChanged);
}

void DevicesModel::setBusy(const std::string& id, bool busy) {
  auto devices = busy_;
  if (busy) {
    devices.insert(id);
  } else {
    devices.erase(id);
  }
  assignField(this, busy_, std::move(devices), &DevicesModel::busyChanged);
}

void DevicesModel::setShell(Device device, bool on, std::function<void()> done) {
  assignField(this, error_, std::optional<std::string>(), &DevicesModel::errorChanged);
  setBusy(device.id, true);
  // Shown before the daemon has answered; the callback below undoes it on failure.
  setLocalShell(device.id, on);
  postLocal("device-shell", writeJSON({{"id", device.id}, {"on", on}}),
            [this, id = device.id, name = device.name, on, done](std::optional<LocalError> error) {
              if (error) {
                setLocalShell(id, !on);
                assignField(this, error_,
                            std::optional<std::string>("Couldn't turn Terminal & Files " +
                                                       std::string(on ? "on" : "off") + " for " +
                                                       name + ": " + error->message),
                            &DevicesModel::errorChanged);
              }
              // Runs after success and failure alike, so the daemon's own list replaces the local
              // guess while the device is still marked busy.
              refresh_([this, id, done] {
                setBusy(id, false);
                if (done) done();
              });
            });
}

void DevicesModel::revoke(Device device, std::function<void()> done) {
  assignField(this, error_, std::optional<std::string>(), &DevicesModel::errorChanged);
  setBusy(device.id, true);
  postLocal("device-revoke", writeJSON({{"id", device.id}}),
            [this, id = device.id, name = device.name, done](std::optional<LocalError> error) {
              // A 404 says the daemon no longer knows the device: it is as good as revoked.
              if (!error || error->status == 404) {
                auto devices = devices_;
                // The row goes at once, without waiting for the poll; an id already gone erases
                // nothing.
                std::erase_if(devices, [&](const Device& d) { return d.id == id; });
                assignField(this, devices_, std::move(devices), &DevicesModel::listChanged);
              } else {
                assignField(
                    this, error_,
                    std::optional<std::string>("Couldn't revoke " + name + ": " + error->message),
                    &DevicesModel::errorChanged);
              }
              refresh_([this, id, done] {
                setBusy(id, false);
                if (done) done();
              });
            });
}

}  // namespace tavlo
