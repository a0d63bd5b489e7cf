// The status, system, capabilities and screen-probe handlers of the phone router.

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "daemon/src/app_link/bridges.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/version.h"
#include "daemon/src/discovery/endpoints.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/state/settings_store.h"
#include "daemon/src/status/capabilities.h"
#include "daemon/src/status/status.h"
#include "daemon/src/telemetry/facts.h"
#include "daemon/src/telemetry/sampler.h"
#include "platform/sysinfo/sysinfo.h"

namespace tavlod::status {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The sampler's interval between two samples, in seconds; written, not measured.
constexpr int kSamplerInterval = 2;

// The return value is copied before the guard is released, so the caller gets a consistent set of
// readings and needs no lock.
telemetry::SensorData latest_sensors(telemetry::SamplerRecord& record) {
  std::lock_guard lock(record.mutex);
  return record.snapshot.sensors;
}

// `sources` is taken by value so that the coroutine owns its copy while it waits; what the members
// point to must still outlive the request.
asio::awaitable<http::Response> status(StatusSources sources) {
  bool app_running = co_await app_link::probe_stream_server();
  Json body;
  body["ok"] = true;
  body["version"] = core::kVersion;
  // Here this means that the stream server answered the probe. In the capabilities document the
  // same key means that a JSON reply came, so the two can differ.
  body["macApp"] = app_running;
  // Read after the wait, so the mutex is not held while the coroutine is suspended and the
  // readings are not older than the probe.
  body["sensors"] = latest_sensors(*sources.sampler).serialize();
  body["pin"] = sources.pin;
  co_return http::json_response(200, body);
}

// The two lookups run one after the other, so their waiting times add up.
asio::awaitable<http::Response> local_capabilities(StatusSources sources) {
  Json document = co_await build_capabilities(*sources.app);
  discovery::DiscoveryInfo discovery = co_await discovery::current_discovery();
  Json tailscale;
  tailscale["running"] = discovery.tailscale_running;
  // Without a name the key stays, with null as its value.
  tailscale["name"] = discovery.tailscale_name ? Json(*discovery.tailscale_name) : Json();
  tailscale["ips"] = discovery.tailscale_addresses;
  document["tailscale"] = std::move(tailscale);
  co_return http::json_response(200, document);
}

}  // namespace

Json system_snapshot(const StatusSources& sources) {
  auto& record = *sources.sampler;
  telemetry::note_stats_demand(record);
  telemetry::SamplerSnapshot snapshot;
  {
    // The whole snapshot is copied in one go, so processor, memory and history belong to the same
    // state. The lock ends with this block, before the slower system queries and the serializing.
    std::lock_guard lock(record.mutex);
    snapshot = record.snapshot;
  }
  auto boot = platform::sysinfo::boot_time();
  uint64_t now = tavlo::unix_now();
  auto machine = platform::sysinfo::machine_info();

  // Starts as an array so that a Mac with no disks listed gives [] and not null.
  Json disks = Json::array();
  for (const auto& disk : snapshot.disks) disks.push_back(disk.serialize());

  Json document;
  document["name"] = machine.computer_name;
  document["kind"] = machine.model_name;
  document["model"] = record.cpu_model;
  document["cpu"] = telemetry::serialize_cpu_usage(snapshot.total, snapshot.cores, record.e_cores);
  document["memory"] = snapshot.memory.serialize();
  // JSON has no NaN or infinity, so a reading that is not finite is stored as null.
  document["gpu"] = std::isfinite(snapshot.gpu) ? Json(snapshot.gpu) : Json();
  document["net"] = telemetry::serialize_net_rates(snapshot.rx, snapshot.tx);
  document["disk"] = std::move(disks);
  // The subtraction is unsigned, so a boot time later than now would wrap to a huge number. With
  // now 1000, a boot at 400 gives 600, while a boot at 1010 or an unknown one gives 0.
  document["uptime"] = boot && *boot <= now ? now - *boot : 0;
  document["thermal"] = telemetry::thermal_state();
  document["keepAwake"] = state::keep_awake_active(*sources.settings);
  document["interval"] = kSamplerInterval;
  document["history"] = telemetry::serialize_history(snapshot.history);
  document["trend"] = telemetry::serialize_history(snapshot.trend);
  document["sensors"] = snapshot.sensors.serialize();
  return document;
}

// Each handler that needs `sources` captures a copy, as the parameter is gone once the routes are
// added. In the handlers that are coroutines themselves, the captures live in the stored lambda
// and not in the coroutine, so the router must keep the handler until its response is ready.
void add_routes(http::Router& phone, http::Router& local, StatusSources sources) {
  phone.route("GET", "/api/status", [sources](http::Request&) { return status(sources); });
  phone.route("GET", "/api/system", [sources](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, system_snapshot(sources));
  });
  phone.route("GET", "/api/capabilities",
              [sources](http::Request&) -> asio::awaitable<http::Response> {
                Json document = co_await build_capabilities(*sources.app);
                co_return http::json_response(200, document);
              });
  // The answer is 200 either way; a missing stream server shows only in the body.
  phone.route("GET", "/api/screen/stream", [](http::Request&) -> asio::awaitable<http::Response> {
    Json body;
    bool available = co_await app_link::probe_stream_server();
    body["available"] = available;
    co_return http::json_response(200, body);
  });
  // Unlike the phone's route, this one adds the tailscale member with its name and addresses.
  local.route("GET", "/local/capabilities",
              [sources](http::Request&) { return local_capabilities(sources); });
}

}  // namespace tavlod::status
