#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/app_link/app_client.h"
#include "daemon/src/core/async_mutex.h"
#include "daemon/src/devices/device_sockets.h"
#include "daemon/src/security/security_state.h"

namespace tavlod::telemetry {
struct SamplerRecord;
struct ProcessTable;
}  // namespace tavlod::telemetry
namespace tavlod::state {
class SettingsStore;
}

namespace tavlod {

// States that the telemetry and developer-tool modules fill. Each is created empty at start and
// guarded by its own locks; the modules add the records these locks protect.

// The cached developer overview, behind an asynchronous lock (a refresh runs child processes).
struct DevOverviewCache {
  core::AsyncMutex lock;
};

// The last Homebrew result, behind an asynchronous lock held across the check.
struct MaintenanceState {
  core::AsyncMutex lock;
};

// Claude Code sessions, and the time game mode was seen to start.
struct NowState {
  std::mutex sessions_mutex;
  std::mutex game_mode_mutex;
};

struct AlertsState {
  std::mutex mutex;
};

// The last list of battery-powered devices with the time it was taken.
struct BatteriesState {
  std::mutex mutex;
};

// The registered Mac app process, and the recent times the app was reopened. Each member is
// guarded by the mutex above it; the two are never held together.
struct AppWatchState {
  std::mutex pid_mutex;
  std::optional<int32_t> registered;

  std::mutex reopen_mutex;
  std::vector<std::chrono::steady_clock::time_point> reopens;  // monotonic, oldest first
};

// The daemon's shared server state: assembled once by the start-up, then handed to both routers,
// every handler and the background tasks, and never replaced. It has no lock of its own and no
// member is reassigned after assembly; every member that changes carries its own locks.
struct AppState {
  std::string access_code;
  app_link::AppClient app_client;  // 15 seconds overall per request
  std::shared_ptr<telemetry::SamplerRecord> sampler_record;
  std::shared_ptr<telemetry::ProcessTable> process_table;
  std::shared_ptr<DevOverviewCache> dev_overview;
  MaintenanceState maintenance_state;
  NowState now_state;
  AlertsState alerts_state;
  BatteriesState batteries_state;
  std::shared_ptr<state::SettingsStore> settings_store;
  security::SecurityState security_state;
  std::shared_ptr<AppWatchState> app_watch_state;
  // The phone WebSockets open right now, by device.
  std::shared_ptr<devices::DeviceSockets> device_sockets =
      std::make_shared<devices::DeviceSockets>();
  uint16_t https_port = 0;
};

}  // namespace tavlod
