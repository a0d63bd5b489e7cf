/*
 * Connects the phone's telemetry requests to the process table, alerts, battery cache and
 * maintenance report, and turns the results into JSON responses. A handler reads its parameters,
 * awaits a view or a job on the blocking pool where one is needed, and maps the outcome to a
 * status: bad input is 400, a failed job 500. The handlers hold their own shared pointers to the
 * services, so the tables live as long as the routes do.
 */
#include "daemon/src/telemetry/telemetry_routes.h"

#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/core/runtime.h"
#include "daemon/src/http/responses.h"
#include "daemon/src/telemetry/alerts.h"
#include "daemon/src/telemetry/maintenance.h"
#include "daemon/src/telemetry/process_detail.h"
#include "daemon/src/telemetry/processes.h"

namespace tavlod::telemetry {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using http::Request;
using http::Response;

// The last value of the query parameter `name`, as the query reader counts a repeated one.
std::optional<std::string> query_value(const Request& request, std::string_view name) {
  std::optional<std::string> value;
  for (auto& [key, text] : http::parse_query(request.query)) {
    // There is no break, so "pid=1&pid=2" ends with "2". The result is empty only when the name
    // does not occur.
    if (key == name) value = std::move(text);
  }
  return value;
}

Response server_error() {
  return http::error_response(500, "server error");
}

// Empty means the job behind the view failed. A list without entries is still a document and goes
// out with 200.
Response json_or_error(const std::optional<Json>& document) {
  return document ? http::json_response(200, *document) : server_error();
}

asio::awaitable<Response> show_process(std::shared_ptr<ProcessTable> table, Request& request) {
  auto text = query_value(request, "pid");
  auto pid = text ? parse_pid(*text) : std::nullopt;
  if (!pid) co_return http::error_response(400, "pid required");
  // Two optionals are nested here: the outer one is empty when the job failed, the inner one when
  // the process does not exist. They must be tested in this order, because looking at the inner
  // one needs a filled outer one.
  auto detail = co_await core::try_blocking([&] { return process_detail(*table, *pid); });
  if (!detail) co_return server_error();
  if (!*detail) co_return http::error_response(404, "no such process");
  co_return http::json_response(200, **detail);
}

asio::awaitable<Response> quit_process(std::shared_ptr<ProcessTable> table, Request& request) {
  auto body = tavlo::json_object_or_empty<nlohmann::json>(request.body);
  std::optional<uint64_t> pid;
  if (auto it = body.find("pid"); it != body.end()) {
    // The JSON library stores a non-negative number it parses as unsigned; the second branch takes
    // one held as signed. So 12 is accepted, while -1, 12.0 and "12" leave `pid` empty and end in
    // 400.
    if (it->is_number_unsigned()) {
      pid = it->get<uint64_t>();
    } else if (it->is_number_integer() && it->get<int64_t>() >= 0) {
      pid = uint64_t(it->get<int64_t>());
    }
  }
  if (!pid) co_return http::error_response(400, "pid required");
  bool force = tavlo::json_string(body, "signal") == "force";
  auto outcome = co_await core::try_blocking([&] { return control_process(*table, *pid, force); });
  if (!outcome) co_return server_error();
  // A refusal brings its own status and message. Otherwise the variant holds the process's name,
  // which the reply returns.
  if (auto* refusal = std::get_if<Refusal>(&*outcome)) {
    co_return http::error_response(refusal->status, refusal->message);
  }
  Json reply;
  reply["ok"] = true;
  reply["name"] = std::get<std::string>(*outcome);
  co_return http::json_response(200, reply);
}

}  // namespace

std::optional<uint32_t> parse_pid(std::string_view text) {
  auto pid = tavlo::parse_plain_unsigned(text, UINT32_MAX);
  if (!pid) return std::nullopt;
  // The limit passed to the parser makes this narrowing lossless: "4294967296" has already been
  // turned away.
  return uint32_t(*pid);
}

void add_routes(http::Router& phone, TelemetryServices services) {
  auto table = services.processes;
  // This lambda is itself a coroutine, so its captured `table` stays in the lambda object, which
  // must outlive the running request. show_process and quit_process take the pointer by value and
  // keep it in their own frames.
  phone.route("GET", "/api/processes", [table](Request& request) -> asio::awaitable<Response> {
    auto list = co_await process_list_view(table, query_value(request, "q"));
    co_return json_or_error(list);
  });
  phone.route("GET", "/api/apps", [table](Request& request) -> asio::awaitable<Response> {
    auto groups = co_await app_groups_view(table, query_value(request, "q"));
    co_return json_or_error(groups);
  });
  phone.route("GET", "/api/process",
              [table](Request& request) { return show_process(table, request); });
  // quit_process parses the body as one JSON text, so this route asks for the whole body.
  phone.route(
      "POST", "/api/process", [table](Request& request) { return quit_process(table, request); },
      http::kWholeBody);
  auto alerts = services.alerts;
  // The alerts are listed directly in the handler, without the blocking pool, so there is no
  // failed job to report as 500.
  phone.route("GET", "/api/alerts", [alerts](Request&) -> asio::awaitable<Response> {
    co_return http::json_response(200, list_alerts(*alerts));
  });
  auto cache = services.batteries;
  phone.route("GET", "/api/batteries", [cache](Request&) -> asio::awaitable<Response> {
    auto document = co_await battery_view(cache);
    co_return json_or_error(document);
  });
  auto maintenance = services.maintenance;
  phone.route("GET", "/api/maintenance",
              [maintenance](Request& request) -> asio::awaitable<Response> {
                // Any "refresh" parameter, whatever its value, asks for a fresh Homebrew check.
                bool refresh = query_value(request, "refresh").has_value();
                auto report = co_await maintenance_report(maintenance, refresh);
                co_return http::json_response(200, maintenance_document(report));
              });
}

}  // namespace tavlod::telemetry
