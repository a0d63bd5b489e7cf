/*
 * Builds the maintenance report by running two command-line tools and reducing their output to
 * JSON. The Time Machine half runs its two commands on every report, while the Homebrew half first
 * looks in a shared cache and runs brew when the stored summary is too old or the caller forces
 * it. Both halves run at the same time, and a tool that gives no output leads to neutral values.
 * The parsing functions do no I/O, so they can be used on fixed text.
 */
#include "daemon/src/telemetry/maintenance.h"

#include <cmath>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/clock.h"
#include "common/encoding.h"
#include "common/json.h"
#include "daemon/src/core/runners.h"
#include "platform/tools/tools.h"

namespace tavlod::telemetry {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTmutil = "/usr/bin/tmutil";
constexpr std::string_view kBrew = "/opt/homebrew/bin/brew";

// The rest of the first line that, trimmed, begins with `prefix`; nothing when none does.
std::optional<std::string_view> after_first(std::string_view text, std::string_view prefix) {
  // The first matching line decides, even if its value proves unusable later. The result points
  // into `text`, which must outlive it.
  for (auto line : core::output_lines(text)) {
    line = tavlo::trim_white_space(line);
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return std::nullopt;
}

// `text` without double quotes and semicolons at either end, as `tmutil status` writes values.
std::string_view unquoted(std::string_view text) {
  while (!text.empty() && (text.front() == '"' || text.front() == ';')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '"' || text.back() == ';')) text.remove_suffix(1);
  return text;
}

// Text that is not a number becomes -1 and so ends as null together with negative and non-finite
// values. "0.4203" gives 0.4203; the figure is not scaled.
Json percent_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  double value = tavlo::parse_number<double>(text).value_or(-1);
  if (value < 0 || !std::isfinite(value)) return Json();
  return value;
}

// Runs `program` (through the tools resolver) for the report: its output, or nothing when it is
// not installed, cannot start or outlives `limit`.
asio::awaitable<std::optional<std::string>> run_tool(std::string_view program,
                                                     std::vector<std::string> args,
                                                     std::chrono::seconds limit) {
  auto path = platform::tools::resolve(program);
  if (!path) co_return std::nullopt;
  co_return co_await core::run_maintenance_command(*path, std::move(args), limit);
}

asio::awaitable<Json> time_machine_half() {
  // (GCC 12 mishandles braced temporaries in awaited calls: the arguments go to named locals.)
  std::vector<std::string> destinations_args{"destinationinfo"};
  std::vector<std::string> status_args{"status"};
  // The two runs follow one another, each with its own time limit, so this half can take about
  // twice that limit.
  auto destinations = co_await run_tool(kTmutil, std::move(destinations_args), kTmutilLimit);
  auto status = co_await run_tool(kTmutil, std::move(status_args), kTmutilLimit);
  co_return time_machine_summary(destinations.value_or(""), status.value_or(""));
}

asio::awaitable<Json> homebrew_half(std::shared_ptr<BrewOutdatedCache> cache, bool force) {
  auto& clock = tavlo::Clock::get();
  // Held across the run, so a report that waits here finds the fresh summary afterwards.
  auto guard = co_await cache->lock.lock();
  // The age is cut to whole seconds, so 1799.9 seconds is still fresh and 1800 is not. A forced
  // report skips this test but has still waited for the lock.
  if (cache->entry && !force &&
      std::chrono::duration_cast<std::chrono::seconds>(
          clock.monotonic_now() - cache->entry->second) < kBrewOutdatedFreshFor) {
    co_return cache->entry->first;
  }
  std::vector<std::string> args{"outdated", "--json=v2"};
  auto output = co_await run_tool(kBrew, std::move(args), kBrewLimit);
  // The cache is left untouched here, so a summary stored earlier can still serve a later report
  // that is not forced.
  if (!output) {
    Json missing;
    missing["installed"] = false;
    co_return missing;
  }
  Json summary = homebrew_summary(*output, tavlo::unix_now());
  // The age is measured from the end of the run and on the monotonic clock, so setting the system
  // time does not affect it. The "checked" stamp above is wall-clock time for the reader.
  cache->entry.emplace(summary, clock.monotonic_now());
  co_return summary;
}

Json records_of(const Json& document, const char* key) {
  // Starting from an empty array makes a missing or malformed list come out as [] and not as null.
  Json records = Json::array();
  const Json* entries = document.is_object() ? tavlo::json_array(document, key) : nullptr;
  if (!entries) return records;
  for (const auto& entry : *entries) records.push_back(package_record(entry));
  return records;
}

}  // namespace

Json time_machine_summary(std::string_view destinations, std::string_view status) {
  Json summary;
  // This message overrides any "Name" in the text: the summary then says not configured, though a
  // destination name may still be filled in.
  bool none = destinations.find("No destinations configured") != std::string_view::npos;
  summary["configured"] = !none && destinations.find("Name") != std::string_view::npos;
  auto name = after_first(destinations, "Name");
  if (name) {
    // From "Name          : Backup Disk" the rest is "          : Backup Disk", and stripping
    // leading spaces and colons leaves "Backup Disk". "Name:" alone gives an empty string, not
    // null.
    std::string_view rest = *name;
    while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
    summary["destination"] = std::string(tavlo::trim_white_space(rest));
  } else {
    summary["destination"] = nullptr;
  }
  summary["running"] = status.find("Running = 1") != std::string_view::npos;
  auto percent = after_first(status, "Percent = ");
  summary["percent"] = percent ? percent_value(unquoted(*percent)) : Json();
  auto phase = after_first(status, "BackupPhase = ");
  summary["phase"] = phase ? Json(std::string(unquoted(*phase))) : Json();
  return summary;
}

Json package_record(const Json& entry) {
  Json record;
  // Gives a copy of the member, or null when it is absent or the entry is not an object, so a
  // malformed entry still yields a record with all four keys.
  auto member = [&](const char* key) {
    if (!entry.is_object()) return Json();
    auto it = entry.find(key);
    return it == entry.end() ? Json() : *it;
  };
  record["name"] = member("name");
  Json versions = member("installed_versions");
  // With several versions installed the last in brew's list is taken: ["20.1.0", "20.2.0"] gives
  // "20.2.0".
  record["installed"] = versions.is_array() && !versions.empty() ? versions.back() : Json();
  record["current"] = member("current_version");
  Json pinned = member("pinned");
  // The type is checked first because get<bool> throws on other types; a text such as "yes" counts
  // as not pinned.
  record["pinned"] = pinned.is_boolean() && pinned.get<bool>();
  return record;
}

Json homebrew_summary(std::string_view output, uint64_t checked) {
  auto document = tavlo::parse_json<Json>(output);
  Json summary;
  // Any output at all means that brew ran, so this is true even when the text is not JSON and both
  // lists stay empty.
  summary["installed"] = true;
  summary["formulae"] = records_of(document, "formulae");
  summary["casks"] = records_of(document, "casks");
  summary["checked"] = checked;
  return summary;
}

asio::awaitable<MaintenanceReport> maintenance_report(std::shared_ptr<BrewOutdatedCache> cache,
                                                      bool force) {
  // The && operator runs both coroutines concurrently and resumes when both are done. If one
  // throws, the other is cancelled.
  auto [time_machine, homebrew] = co_await (time_machine_half() && homebrew_half(cache, force));
  co_return MaintenanceReport{std::move(time_machine), std::move(homebrew)};
}

Json maintenance_document(const MaintenanceReport& report) {
  Json document;
  document["timeMachine"] = report.time_machine;
  document["homebrew"] = report.homebrew;
  return document;
}

}  // namespace tavlod::telemetry
