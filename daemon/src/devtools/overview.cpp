/*
 * Builds the developer overview from three tool checks and serves it from a cache. Each part gives
 * nothing when its tool is absent; otherwise its output goes through a pure text or JSON summary
 * function, and the parts are joined into one object with a timestamp. A reader gets the stored
 * object at once, and a stale one also starts a single background refresh. The cache's lock covers
 * only the copy or the replacement of the entry, and its atomic flag keeps refreshes from
 * overlapping. The full lists are gathered separately and never touch the cache.
 */
#include "daemon/src/devtools/overview.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/clock.h"
#include "common/json.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runners.h"
#include "daemon/src/devtools/brew_services.h"
#include "daemon/src/devtools/containers.h"
#include "daemon/src/devtools/dev_servers.h"
#include "platform/tools/tools.h"

namespace tavlod::devtools {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using nlohmann::ordered_json;

constexpr std::string_view kTarget = "tavlod::devtools";
constexpr const char* kHerdApp = "/Applications/Herd.app";
// The closing slash matters: the text after a match starts directly with the service's name.
constexpr std::string_view kHerdServices = "/Users/Shared/Herd/services/";

asio::awaitable<std::optional<ordered_json>> docker_part() {
  auto docker = core::find_executable("docker");
  if (!docker) co_return std::nullopt;
  std::vector<std::string> args{"ps", "--format", "{{.Names}}\t{{.Status}}\t{{.Image}}"};
  auto run = co_await core::run_dev_command(*docker, std::move(args));
  // A run that gave no result counts as not answered, so an installed Docker that is down still
  // gives a summary, with "running" false, and not null.
  co_return docker_summary(run && run->first, run ? run->second : "");
}

// The output of `pgrep` with `args`, when pgrep is installed and answered.
asio::awaitable<std::optional<std::pair<bool, std::string>>> pgrep(std::vector<std::string> args) {
  auto program = platform::tools::resolve("/usr/bin/pgrep");
  if (!program) co_return std::nullopt;
  co_return co_await core::run_dev_command(*program, std::move(args));
}

// The app's folder decides whether Herd counts as installed. Without pgrep the part is still
// present, with "running" false and no services.
asio::awaitable<std::optional<ordered_json>> herd_part() {
  struct stat st {};
  if (::stat(kHerdApp, &st) != 0) co_return std::nullopt;
  std::vector<std::string> services_args{"-lf", std::string(kHerdServices)};
  auto listed = co_await pgrep(std::move(services_args));
  std::vector<std::string> herd_args{"-x", "Herd"};
  auto running = co_await pgrep(std::move(herd_args));
  ordered_json herd;
  herd["running"] = running && running->first;
  herd["services"] = herd_services(listed ? listed->second : "");
  co_return herd;
}

asio::awaitable<std::optional<ordered_json>> brew_part() {
  if (!core::find_executable("brew")) co_return std::nullopt;
  co_return brew_summary(co_await list_brew_services());
}

// A missing tool is written as null, so all four keys are present in every overview. "updated" is
// wall-clock time for the reader; the age of the cache entry is measured on the monotonic clock
// instead.
ordered_json overview_of(DevServices services) {
  ordered_json overview;
  overview["docker"] = services.docker ? std::move(*services.docker) : ordered_json(nullptr);
  overview["herd"] = services.herd ? std::move(*services.herd) : ordered_json(nullptr);
  overview["brew"] = services.brew ? std::move(*services.brew) : ordered_json(nullptr);
  overview["updated"] = tavlo::unix_seconds(tavlo::Clock::get().wall_now());
  return overview;
}

// Takes the shared pointer by value: the coroutine may outlive the request that started it, and
// its frame keeps the cache alive until the flag is cleared.
asio::awaitable<void> refresh_in_background(std::shared_ptr<DevOverviewCache> cache) {
  // Cleared however the refresh ends: one that failed would otherwise leave the flag set, and no
  // later reading would ever refresh again.
  struct ClearFlag {
    DevOverviewCache& cache;
    ~ClearFlag() { cache.refreshing = false; }
  } clear{*cache};
  co_await dev_services_cached(*cache);
}

// Completion handler of the spawned refresh; the pointer is null when it succeeded. A failure is
// only logged, and the old entry stays in use.
void report_refresh_failure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core::log::warn(kTarget, "developer overview refresh failed: {}", e.what());
  } catch (...) {
    core::log::warn(kTarget, "developer overview refresh failed");
  }
}

}  // namespace

// Splits each line at its first two tabs: "web\tUp 2 hours\tnginx" gives name "web", status "Up 2
// hours" and image "nginx". A line without a tab is skipped, and one with a single tab gets a null
// image.
ordered_json docker_summary(bool answered, std::string_view output) {
  ordered_json summary;
  summary["running"] = answered;
  summary["containers"] = ordered_json::array();
  if (!answered) return summary;
  for (auto line : core::output_lines(output)) {
    auto first = line.find('\t');
    if (first == std::string_view::npos) continue;
    auto rest = line.substr(first + 1);
    auto second = rest.find('\t');
    ordered_json row;
    row["name"] = std::string(line.substr(0, first));
    row["status"] = std::string(rest.substr(0, second));
    row["image"] = second == std::string_view::npos
                       ? ordered_json(nullptr)
                       : ordered_json(std::string(rest.substr(second + 1)));
    summary["containers"].push_back(std::move(row));
  }
  return summary;
}

// Reads name and version from the two path pieces after the services folder:
// ".../services/mysql/8.0/bin/mysqld" gives "mysql" and "8.0". A service with several processes is
// listed once, with the version of its first line.
ordered_json herd_services(std::string_view pgrep_output) {
  std::vector<std::pair<std::string, std::string>> services;
  for (auto line : core::output_lines(pgrep_output)) {
    auto at = line.find(kHerdServices);
    if (at == std::string_view::npos) continue;
    auto path = line.substr(at + kHerdServices.size());
    // A command line can name the services folder again in its arguments; cutting there keeps the
    // name and version from being read out of a later path.
    path = path.substr(0, path.find(kHerdServices));
    auto slash = path.find('/');
    if (slash == std::string_view::npos) continue;
    std::string name(path.substr(0, slash));
    auto version = path.substr(slash + 1);
    version = version.substr(0, version.find('/'));
    bool known = std::any_of(services.begin(), services.end(),
                             [&](const auto& service) { return service.first == name; });
    if (!known) services.emplace_back(std::move(name), std::string(version));
  }
  std::sort(services.begin(), services.end());
  auto list = ordered_json::array();
  for (auto& [name, version] : services) {
    ordered_json service;
    service["name"] = name;
    service["version"] = version;
    list.push_back(std::move(service));
  }
  return list;
}

// A service with another status, or with none, counts in "services" alone. A list without a
// "services" array gives zeros and an empty "failed".
ordered_json brew_summary(const ordered_json& service_list) {
  ordered_json summary;
  const auto* services = tavlo::json_array(service_list, "services");
  std::size_t started = 0;
  auto failed = ordered_json::array();
  if (services) {
    for (const auto& service : *services) {
      const auto* status = tavlo::json_member(service, "status");
      if (status && *status == "started") ++started;
      if (status && *status == "error") {
        const auto* name = tavlo::json_member(service, "name");
        failed.push_back(name ? *name : ordered_json(nullptr));
      }
    }
  }
  summary["services"] = services ? services->size() : 0;
  summary["started"] = started;
  summary["failed"] = std::move(failed);
  return summary;
}

asio::awaitable<DevServices> collect_dev_services() {
  // The results come back in the order of the operands, whichever tool finishes first.
  auto [docker, herd, brew] = co_await (docker_part() && herd_part() && brew_part());
  co_return DevServices{std::move(docker), std::move(herd), std::move(brew)};
}

// Collects before taking the lock, so readers of the stored entry don't wait for the tools.
// Callers that overlap each collect, and the last to finish leaves its entry.
asio::awaitable<ordered_json> dev_services_cached(DevOverviewCache& cache) {
  auto overview = overview_of(co_await cache.collect());
  auto guard = co_await cache.lock.lock();
  cache.entry.emplace(overview, tavlo::Clock::get().monotonic_now());
  co_return overview;
}

asio::awaitable<ordered_json> read_dev_overview(std::shared_ptr<DevOverviewCache> cache) {
  std::optional<std::pair<ordered_json, std::chrono::steady_clock::time_point>> stored;
  {
    auto guard = co_await cache->lock.lock();
    stored = cache->entry;
  }
  if (!stored) co_return co_await dev_services_cached(*cache);
  // The age is tested first so that a fresh reading never sets the flag, which only a refresh
  // clears. At 20 s the first reader's exchange returns false and starts the refresh; later
  // readers get true and just take the stored copy.
  if (tavlo::Clock::get().monotonic_now() - stored->second > kOverviewFreshFor &&
      !cache->refreshing.exchange(true)) {
    asio::co_spawn(co_await asio::this_coro::executor, refresh_in_background(cache),
                   report_refresh_failure);
  }
  co_return std::move(stored->first);
}

asio::awaitable<ordered_json> developer_summary() {
  auto [containers, servers, brew] =
      co_await (list_containers() && list_dev_servers() && list_brew_services());
  ordered_json summary;
  summary["containers"] = std::move(containers);
  summary["servers"] = std::move(servers);
  summary["brew"] = std::move(brew);
  co_return summary;
}

}  // namespace tavlod::devtools
