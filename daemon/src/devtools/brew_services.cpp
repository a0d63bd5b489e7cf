/*
 * Reduces brew's JSON listing to rows with three fixed keys, and fills in an empty list first so
 * that each early or failed outcome still returns both members.
 */
#include "daemon/src/devtools/brew_services.h"

#include <string>
#include <vector>

#include "common/json.h"
#include "daemon/src/core/runners.h"

namespace tavlod::devtools {

nlohmann::ordered_json brew_service_rows(std::string_view output) {
  auto rows = nlohmann::ordered_json::array();
  auto entries = tavlo::parse_json<nlohmann::ordered_json>(output);
  if (!entries.is_array()) return rows;
  for (const auto& entry : entries) {
    nlohmann::ordered_json row;
    for (const char* key : {"name", "status", "user"}) {
      const auto* member = tavlo::json_member(entry, key);
      // An entry {"name": "redis"} becomes {"name": "redis", "status": null, "user": null}, so a
      // reader finds the same keys in each row.
      row[key] = member ? *member : nullptr;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::asio::awaitable<nlohmann::ordered_json> list_brew_services() {
  nlohmann::ordered_json list;
  auto brew = core::find_executable("brew");
  list["available"] = bool(brew);
  list["services"] = nlohmann::ordered_json::array();
  if (!brew) co_return list;
  std::vector<std::string> args{"services", "list", "--json"};
  auto run = co_await core::run_capture(*brew, std::move(args), std::nullopt, kBrewListLimit);
  // Output of a run with a non-zero exit code is not read, even if it printed something.
  if (run && run->code == 0) list["services"] = brew_service_rows(run->stdout_text);
  co_return list;
}

}  // namespace tavlod::devtools
