#include "daemon/src/devtools/devtools_routes.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/app_link/appwatch.h"
#include "daemon/src/app_link/forward.h"
#include "daemon/src/core/log.h"
#include "daemon/src/core/runners.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/devtools/brew_services.h"
#include "daemon/src/devtools/containers.h"
#include "daemon/src/devtools/dev_servers.h"
#include "daemon/src/devtools/overview.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/state/settings_store.h"
#include "platform/processes/processes.h"
#include "platform/workspace/workspace.h"

namespace tavlod::devtools {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;
using Json = nlohmann::json;

constexpr std::string_view kTarget = "tavlod::devtools";
constexpr std::chrono::seconds kLogsLimit{15};
constexpr std::chrono::seconds kActionLimit{60};
// How long a stopped dev server is given to close its port before the list is taken again.
constexpr std::chrono::milliseconds kStopSettle{600};
// How Docker's command line says that it knows no container of the given name or id.
constexpr std::string_view kNoSuchContainer = "No such container";
constexpr const char* kCouldNotOpenApp = "The Mac couldn't open Tavlo. Open it from Applications.";
// An app that could not start (no display to show on, a broken install) ends within this; the
// phone hears of it instead of a success.
constexpr std::chrono::milliseconds kAppSettle{1000};

// The only actions the container and Homebrew routes pass on, compared exactly.
constexpr std::array<std::string_view, 3> kActions = {"start", "stop", "restart"};

bool is_action(std::string_view action) {
  return std::find(kActions.begin(), kActions.end(), action) != kActions.end();
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// 1 to `longest` characters, each an ASCII letter or digit or one of `extra`. Neither a container
// id nor a service name may start with "-", where a tool would read it as an option.
bool is_tool_name(std::string_view text, std::size_t longest, std::string_view extra) {
  if (text.empty() || text.size() > longest || text.front() == '-') return false;
  return std::all_of(text.begin(), text.end(), [&](char c) {
    return is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

bool is_container_id(std::string_view id) {
  return is_tool_name(id, 128, "_.-");
}

bool is_service_name(std::string_view name) {
  return is_tool_name(name, 100, "@._+-");
}

// A text member; absent or of another type is empty.
std::string text_member(const Json& body, std::string_view key) {
  return tavlo::json_string(body, key).value_or("");
}

// The failure message of a tool: the last line of its trimmed output, or `fallback`.
std::string last_line_or(std::string_view output, const char* fallback) {
  auto trimmed = tavlo::trim_white_space(output);
  auto lines = core::output_lines(trimmed);
  if (lines.empty() || lines.back().empty()) return fallback;
  return std::string(lines.back());
}

asio::awaitable<http::Response> dev_logs(http::Request& request) {
  std::map<std::string, std::string> query;
  for (auto& [name, value] : http::parse_query(request.query)) query[name] = std::move(value);
  std::string id = query.count("id") ? query["id"] : "";
  if (!is_container_id(id)) co_return http::error_response(404, "unknown container");
  std::vector<std::string> args{"logs", "--tail", "300", "--timestamps", "--", id};
  auto run =
      co_await core::run_capture(docker_program(), std::move(args), std::nullopt, kLogsLimit);
  if (!run || run->code != 0) co_return http::error_response(404, "couldn't read the logs");
  ordered_json body;
  body["logs"] = merge_log_lines(run->stdout_text, run->stderr_text);
  co_return http::json_response(200, body);
}

asio::awaitable<http::Response> container_action(http::Request& request) {
  auto body = tavlo::parse_json<Json>(request.body);
  std::string id = text_member(body, "id");
  std::string action = text_member(body, "action");
  // The phone's mistakes: Docker is not asked.
  if (!is_container_id(id) || !is_action(action)) {
    co_return http::error_response(400, "unknown container or action");
  }
  std::vector<std::string> args{action, "--", id};
  auto run =
      co_await core::run_capture(docker_program(), std::move(args), std::nullopt, kActionLimit);
  if (!run) co_return http::error_response(500, "docker didn't answer");
  if (run->code != 0) {
    // A container Docker does not know is the phone's mistake too; any other failure is the
    // Mac's.
    bool unknown = run->stderr_text.find(kNoSuchContainer) != std::string::npos;
    co_return http::error_response(unknown ? 404 : 500,
                                   last_line_or(run->stderr_text, "docker failed"));
  }
  core::log::info(kTarget, "docker {} {}", action, id);
  co_return http::json_response(200, co_await list_containers());
}

bool lists_service(const ordered_json& list, std::string_view name) {
  const auto* services = tavlo::json_array(list, "services");
  return services && std::any_of(services->begin(), services->end(), [&](const auto& service) {
           return tavlo::json_string(service, "name") == name;
         });
}

asio::awaitable<http::Response> brew_service_action(http::Request& request) {
  auto body = tavlo::parse_json<Json>(request.body);
  std::string name = text_member(body, "name");
  std::string action = text_member(body, "action");
  if (!is_service_name(name) || !is_action(action)) {
    co_return http::error_response(400, "unknown service or action");
  }
  auto brew = core::find_executable("brew");
  if (!brew) co_return http::error_response(400, "Homebrew isn't installed");
  if (!lists_service(co_await list_brew_services(), name)) {
    co_return http::error_response(400, "that isn't a Homebrew service");
  }
  std::vector<std::string> args{"services", action, name};
  auto run = co_await core::run_capture(*brew, std::move(args), std::nullopt, kActionLimit);
  if (!run) co_return http::error_response(400, "brew didn't answer");
  if (run->code != 0) {
    co_return http::error_response(
        400, last_line_or(run->stderr_text + run->stdout_text, "brew failed"));
  }
  co_return http::json_response(200, co_await list_brew_services());
}

bool lists_server(const ordered_json& list, uint32_t pid) {
  const auto* servers = tavlo::json_array(list, "servers");
  return servers && std::any_of(servers->begin(), servers->end(), [&](const auto& server) {
           auto listed = tavlo::json_int64(server, "pid");
           return listed && *listed >= 0 && uint64_t(*listed) == pid;
         });
}

asio::awaitable<http::Response> stop_dev_server(http::Request& request) {
  auto body = tavlo::parse_json<Json>(request.body);
  auto given = tavlo::json_int64(body, "pid");
  // An id beyond the platform's never names the process its low bits would; 0 names none (a
  // signal to it would reach our whole process group).
  auto pid =
      given && *given >= 0 ? platform::processes::process_id(uint64_t(*given)) : std::nullopt;
  // Held from before the list is taken to the signal, so that the process the list shows is the
  // one signalled, not a later one that took over its id meanwhile.
  std::optional<platform::processes::Process> process;
  if (pid) {
    if (auto opened = platform::processes::Process::open(*pid)) process = std::move(*opened);
  }
  if (!process || !lists_server(co_await list_dev_servers(), uint32_t(*pid))) {
    co_return http::error_response(400, "that isn't a running dev server");
  }
  if (!process->alive() || !process->signal(SIGTERM)) {
    co_return http::error_response(400, "couldn't stop it");
  }
  core::log::info(kTarget, "stopped dev server pid {}", *pid);
  asio::steady_timer settle(co_await asio::this_coro::executor, kStopSettle);
  co_await settle.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return http::json_response(200, co_await list_dev_servers());
}

}  // namespace

void add_routes(http::Router& phone, DevtoolsServices services) {
  auto overview = services.overview;
  phone.route("GET", "/api/dev", [overview](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, co_await read_dev_overview(overview));
  });
  phone.route("GET", "/api/dev/containers", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, co_await list_containers());
  });
  phone.route("GET", "/api/dev/brew", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, co_await list_brew_services());
  });
  phone.route("GET", "/api/dev/servers", [](http::Request&) -> asio::awaitable<http::Response> {
    co_return http::json_response(200, co_await list_dev_servers());
  });
  phone.route("GET", "/api/dev/logs", dev_logs);
  phone.route("POST", "/api/dev/container", container_action, http::kWholeBody);
  phone.route("POST", "/api/dev/brew/service", brew_service_action, http::kWholeBody);
  phone.route("POST", "/api/dev/server/stop", stop_dev_server, http::kWholeBody);

  phone.route(
      "POST", "/api/mac",
      [services](http::Request& request) -> asio::awaitable<http::Response> {
        auto body = tavlo::parse_json<Json>(request.body);
        auto action = tavlo::json_string(body, "action");
        if (action == "keepAwake") {
          bool on = tavlo::json_bool(body, "on").value_or(false);
          auto saved = co_await core::run_blocking(
              [&] { return state::set_keep_awake(*services.settings, on); });
          if (!saved) core::log::warn(kTarget, "keep-awake not saved: {}", saved.error().message);
          co_return http::json_response(200, services.system_document());
        }
        if (action == "lock") {
          auto reply =
              co_await app_link::proxy_to_mac(*services.app, "POST", "/api/mac", "application/json",
                                              std::nullopt, std::move(request.body));
          if (reply.status != 200) co_return reply;
          co_return http::json_response(200, services.system_document());
        }
        co_return http::error_response(400, "unknown action");
      },
      http::kWholeBody);

  phone.route("POST", "/api/mac-app/open", [](http::Request&) -> asio::awaitable<http::Response> {
    auto bundle = app_link::app_bundle_path();
    if (!bundle) co_return http::error_response(500, kCouldNotOpenApp);
    auto opened = co_await core::run_blocking(
        [&] { return platform::workspace::open_app_settled(*bundle, kAppSettle); });
    if (!opened) {
      core::log::warn(kTarget, "could not open the Mac app: {}", opened.error().message);
      co_return http::error_response(500, kCouldNotOpenApp);
    }
    ordered_json ok;
    ok["ok"] = true;
    co_return http::json_response(200, ok);
  });
}

}  // namespace tavlod::devtools
