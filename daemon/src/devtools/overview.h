#pragma once

// The developer overview: a short summary of the running Docker containers, the services the Herd
// app runs and the Homebrew services, kept in a cache so the phone gets it at once; and the three
// full lists the live channel's "services" topic carries.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/src/core/async_mutex.h"

namespace tavlod::devtools {

// A stored overview older than this is answered still, and refreshed in the background.
inline constexpr std::chrono::seconds kOverviewFreshFor{15};

// The three summaries; each is nothing when its tool is not installed.
struct DevServices {
  std::optional<nlohmann::ordered_json> docker;
  std::optional<nlohmann::ordered_json> herd;
  std::optional<nlohmann::ordered_json> brew;
};

// The three summaries, gathered concurrently. Never fails.
boost::asio::awaitable<DevServices> collect_dev_services();

// The last overview and when it was stored (monotonic). `lock` is held only to copy or replace
// `entry`, never while tools run; `refreshing` is set while the one background refresh runs.
struct DevOverviewCache {
  core::AsyncMutex lock;
  std::optional<std::pair<nlohmann::ordered_json, std::chrono::steady_clock::time_point>> entry;
  std::atomic<bool> refreshing{false};
  // What an overview is made from; tests give their own.
  std::function<boost::asio::awaitable<DevServices>()> collect = collect_dev_services;
};

// Collects, stores the overview {"docker", "herd", "brew", "updated"} in `cache` and returns it.
boost::asio::awaitable<nlohmann::ordered_json> dev_services_cached(DevOverviewCache& cache);

// The overview for GET /api/dev and the "dev" topic: the stored one at once, stale or not (one
// older than 15 s starts a background refresh unless one runs); the first one is collected in the
// request itself.
boost::asio::awaitable<nlohmann::ordered_json> read_dev_overview(
    std::shared_ptr<DevOverviewCache> cache);

// {"containers", "servers", "brew"}: the three full lists, made concurrently.
boost::asio::awaitable<nlohmann::ordered_json> developer_summary();

// The pieces of the summaries, from the tools' output.
// `docker ps --format "{{.Names}}\t{{.Status}}\t{{.Image}}"`: {"running", "containers"}.
nlohmann::ordered_json docker_summary(bool answered, std::string_view output);
// Herd's services named in `pgrep -lf` output: [{"name", "version"}], one per name, sorted.
nlohmann::ordered_json herd_services(std::string_view pgrep_output);
// {"services", "started", "failed"} of a Homebrew service list.
nlohmann::ordered_json brew_summary(const nlohmann::ordered_json& service_list);

}  // namespace tavlod::devtools
