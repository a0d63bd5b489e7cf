// The device handlers of both routers, and the Mac app's hello and goodbye.

#include <nlohmann/json.hpp>

#include "common/json.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/version.h"
#include "daemon/src/devices/devices.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/security/auth.h"
#include "daemon/src/security/security.h"
#include "daemon/src/state/settings_store.h"

namespace tavlod::devices {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::devices";
// A device change that server.json could not take is not made: the next start would undo it.
constexpr const char* kNotSaved = "couldn't save the change, so nothing was changed";

Json common_row(const state::PairedDevice& device) {
  Json row;
  row["id"] = device.id;
  row["name"] = device.name;
  row["created"] = device.created;
  row["lastSeen"] = device.last_seen;
  row["kind"] = device.kind ? Json(*device.kind) : Json();
  return row;
}

Json device_rows_for_phone(const state::Settings& settings, std::string_view caller_id) {
  Json rows = Json::array();
  for (const auto& device : settings.paired) {
    Json row = common_row(device);
    row["current"] = device.id == caller_id;
    rows.push_back(std::move(row));
  }
  return rows;
}

Json device_rows_for_mac(const state::Settings& settings) {
  Json rows = Json::array();
  for (const auto& device : settings.paired) {
    Json row = common_row(device);
    // Never set counts as on, as the authentication middleware reads it.
    row["shell"] = device.shell.value_or(true);
    rows.push_back(std::move(row));
  }
  return rows;
}

Json body_object(const http::Request& request) {
  return tavlo::json_object_or_empty<Json>(request.body);
}

// The "pid" of a hello or goodbye: a JSON integer within the signed 64-bit range, else 0.
int64_t pid_member(const Json& body) {
  return tavlo::json_int64(body, "pid").value_or(0);
}

Json ok_body() {
  Json body;
  body["ok"] = true;
  return body;
}

http::Response local_status(const DeviceServices& services) {
  Json body;
  body["version"] = core::kVersion;
  body["devices"] = device_rows_for_mac(state::settings_snapshot(*services.settings));
  body["keepAwake"] = state::keep_awake_active(*services.settings);
  auto pid = app_link::app_pid(*services.app_watch);
  body["appPid"] = pid ? Json(*pid) : Json();
  // The pause as the daemon holds it, so that the app says hello again when the two differ.
  body["paused"] = services.app_pause->paused();
  return http::json_response(200, body);
}

http::Response device_shell(const DeviceServices& services, const http::Request& request) {
  Json body = body_object(request);
  auto id = tavlo::json_string(body, "id");
  auto on = tavlo::json_bool(body, "on");
  if (!id || !on) return http::error_response(400, "id and on required");
  const std::string& device_id = *id;
  bool allowed = *on;
  auto update = state::set_device_shell(*services.settings, device_id, allowed);
  if (!update.found) return http::error_response(404, "no such device");
  if (!update.saved) {
    core::log::warn(
        kTarget, "Terminal & Files stay as they were for device {}: the change could not be saved",
        core::log::escape(device_id));
    return http::error_response(500, kNotSaved);
  }
  // Terminal & Files is judged on the upgrade only, so a terminal open now must end now.
  if (!allowed) services.sockets->close(device_id, SocketKind::kTerminal);
  core::log::info(kTarget, "Terminal & Files {} for device {}", allowed ? "on" : "off",
                  core::log::escape(device_id));
  return http::json_response(200, ok_body());
}

http::Response app_hello(const DeviceServices& services, const http::Request& request) {
  Json hello = body_object(request);
  // Taken from any caller with the access code, whether or not its process is watched: the pause
  // is the app's setting, whichever copy says it.
  if (auto paused = tavlo::json_bool(hello, "paused")) services.app_pause->set(*paused);
  bool watching = app_link::register_app_pid(*services.app_watch, pid_member(hello));
  Json body;
  body["watching"] = watching;
  return http::json_response(200, body);
}

}  // namespace

http::Response revoke_device(const DeviceServices& services, std::string_view device_id) {
  auto removal = state::remove_paired_device(*services.settings, device_id);
  bool removed = removal.found;
  if (removed && !removal.saved) {
    core::log::warn(kTarget, "device {} stays paired: its removal could not be saved",
                    core::log::escape(device_id));
    return http::error_response(500, kNotSaved);
  }
  services.elevations->drop_device(device_id);
  // The phone's open channels were let in by a token that is now gone.
  services.sockets->close_all(device_id);
  if (!removed) return http::error_response(404, "no such device");
  core::log::info(kTarget, "revoked device {}", core::log::escape(device_id));
  return http::json_response(200, ok_body());
}

void add_routes(http::Router& phone, http::Router& local, DeviceServices services) {
  phone.route(
      "GET", "/api/devices", [services](http::Request& request) -> asio::awaitable<http::Response> {
        const auto* caller = security::calling_device(request);
        Json body;
        body["devices"] = device_rows_for_phone(state::settings_snapshot(*services.settings),
                                                caller ? caller->id : std::string());
        body["pin"] = services.pin;
        co_return http::json_response(200, body);
      });
  phone.route("DELETE", "/api/devices/{id}",
              [services](http::Request& request) -> asio::awaitable<http::Response> {
                co_return revoke_device(services, request.param("id"));
              });
  local.route("GET", "/local/status",
              [services](http::Request&) -> asio::awaitable<http::Response> {
                co_return local_status(services);
              });
  local.route(
      "POST", "/local/device-shell",
      [services](http::Request& request) -> asio::awaitable<http::Response> {
        co_return device_shell(services, request);
      },
      http::kWholeBody);
  local.route(
      "POST", "/local/device-revoke",
      [services](http::Request& request) -> asio::awaitable<http::Response> {
        Json body = body_object(request);
        auto id = tavlo::json_string(body, "id");
        if (!id) co_return http::error_response(400, "id required");
        co_return revoke_device(services, *id);
      },
      http::kWholeBody);
  local.route(
      "POST", "/local/app/hello",
      [services](http::Request& request) -> asio::awaitable<http::Response> {
        co_return app_hello(services, request);
      },
      http::kWholeBody);
  local.route(
      "POST", "/local/app/goodbye",
      [services](http::Request& request) -> asio::awaitable<http::Response> {
        app_link::forget_app_pid(*services.app_watch, pid_member(body_object(request)));
        co_return http::json_response(200, ok_body());
      },
      http::kWholeBody);
}

}  // namespace tavlod::devices
