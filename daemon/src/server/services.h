/*
 * Holds the state that the daemon's features share and cuts it into the bundles that routes and
 * background tasks receive. Members with a make_shared initialiser exist as soon as the struct is
 * built; settings, sampler and processes start null, and run_server fills them, with pin and
 * https_port, before the runtime starts. The bundle functions read the members as they stand at
 * the call, so they belong after that filling.
 */
#pragma once

#include <cstdint>
#include <memory>

#include "daemon/src/app_link/app_pause.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/claude/now.h"
#include "daemon/src/devices/device_sockets.h"
#include "daemon/src/devices/devices.h"
#include "daemon/src/devtools/devtools_routes.h"
#include "daemon/src/devtools/overview.h"
#include "daemon/src/files/file_routes.h"
#include "daemon/src/pairing/pair_routes.h"
#include "daemon/src/security/code_pairing.h"
#include "daemon/src/security/elevations.h"
#include "daemon/src/security/invite_pairing.h"
#include "daemon/src/status/status.h"
#include "daemon/src/telemetry/alerts.h"
#include "daemon/src/telemetry/batteries.h"
#include "daemon/src/telemetry/maintenance.h"
#include "daemon/src/telemetry/telemetry_routes.h"

namespace tavlod::state {
// A shared_ptr can hold an incomplete type, so declarations are enough here; code that makes or
// dereferences one of these needs the full definition.
class SettingsStore;
}
namespace tavlod::telemetry {
struct SamplerRecord;
struct ProcessTable;
}  // namespace tavlod::telemetry

namespace tavlod::server {

// What the features share: assembled once by the start-up, never replaced. Each feature is given
// only the parts it reaches (the functions below), never the whole. No lock of its own; every part
// that changes carries its own locks.
struct Services {
  std::shared_ptr<app_link::AppLink> app = std::make_shared<app_link::AppLink>();
  std::shared_ptr<state::SettingsStore> settings;
  std::string pin;  // the TLS pin: set once before the features are given their parts
  std::shared_ptr<security::Elevations> elevations = std::make_shared<security::Elevations>();
  // The options are fixed when the struct is constructed; a later change of the environment does
  // not reach this object.
  std::shared_ptr<security::CodePairing> code_pairing =
      std::make_shared<security::CodePairing>(security::CodePairing::options_from_environment());
  std::shared_ptr<security::InvitePairing> invite_pairing =
      std::make_shared<security::InvitePairing>();
  // The record that run_server also gives to its SamplerThread; `processes` is likewise shared
  // with the processes thread.
  std::shared_ptr<telemetry::SamplerRecord> sampler;
  std::shared_ptr<telemetry::ProcessTable> processes;
  std::shared_ptr<telemetry::AlertTable> alerts = std::make_shared<telemetry::AlertTable>();
  std::shared_ptr<telemetry::BatteryCache> batteries = std::make_shared<telemetry::BatteryCache>();
  std::shared_ptr<telemetry::BrewOutdatedCache> brew_outdated =
      std::make_shared<telemetry::BrewOutdatedCache>();
  std::shared_ptr<app_link::AppWatchState> app_watch = std::make_shared<app_link::AppWatchState>();
  std::shared_ptr<app_link::AppPause> app_pause = app_link::AppPause::from_saved_switch();
  // Reached from two sides: the WebSocket routes run their sessions through it, and
  // device_services hands on the same object.
  std::shared_ptr<devices::DeviceSockets> device_sockets =
      std::make_shared<devices::DeviceSockets>();
  // Can stay 0 after the start-up too, since port_from_env accepts "0".
  uint16_t https_port = 0;
  std::shared_ptr<claude::NowState> now = std::make_shared<claude::NowState>();
  std::shared_ptr<devtools::DevOverviewCache> dev_overview =
      std::make_shared<devtools::DevOverviewCache>();

  status::StatusSources status_sources() const { return {app, settings, sampler, pin}; }
  devices::DeviceServices device_services() const {
    return {settings, elevations, pin, device_sockets, app_watch, app_pause};
  }
  files::FileServices file_services() const { return {app, settings}; }
  devtools::DevtoolsServices devtools_services() const {
    // The callback owns a StatusSources made now but takes a new snapshot at each call, so it
    // needs no pointer to the Services.
    return {app, settings, dev_overview,
            [sources = status_sources()] { return status::system_snapshot(sources); }};
  }
  telemetry::TelemetryServices telemetry_services() const {
    return {processes, alerts, batteries, brew_outdated};
  }
  // Shares alerts, processes and batteries with telemetry_services, so the alert task and the
  // telemetry routes work on the same objects.
  telemetry::AlertSources alert_sources() const { return {alerts, sampler, processes, batteries}; }
  pairing::PairingServices pairing_services() const {
    return {app, settings, code_pairing, invite_pairing, elevations, pin, https_port};
  }
};

}  // namespace tavlod::server
