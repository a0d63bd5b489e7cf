/*
 * Builds the telemetry documents by running the process and battery queries on the blocking pool,
 * so that the awaiting coroutine's thread is not held up; a failed job comes back as an empty
 * optional.
 */
#include "daemon/src/telemetry/views.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "daemon/src/core/runtime.h"
#include "daemon/src/telemetry/batteries.h"
#include "daemon/src/telemetry/process_rows.h"
#include "daemon/src/telemetry/processes.h"

namespace tavlod::telemetry {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

Json battery_document(const std::vector<Battery>& batteries) {
  Json document;
  document["devices"] = serialize_batteries(batteries);
  document["low"] = kLowBattery;
  return document;
}

asio::awaitable<std::optional<Json>> process_list_view(std::shared_ptr<ProcessTable> table,
                                                       std::optional<std::string> filter) {
  // The job borrows `table` and `filter` by reference. Both are by-value parameters, so they live
  // in this coroutine's frame while it waits; reference parameters could dangle by then.
  co_return co_await core::try_blocking([&] { return process_list(*table, filter); });
}

asio::awaitable<std::optional<Json>> app_groups_view(std::shared_ptr<ProcessTable> table,
                                                     std::optional<std::string> filter) {
  co_return co_await core::try_blocking([&] { return app_groups(*table, filter); });
}

asio::awaitable<std::optional<Json>> battery_view(std::shared_ptr<BatteryCache> cache) {
  co_return co_await core::try_blocking([&] { return battery_document(list_batteries(*cache)); });
}

}  // namespace tavlod::telemetry
