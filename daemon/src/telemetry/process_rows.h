#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/telemetry/processes.h"

// Processes as the user thinks of them: by the app they belong to rather than by executable.
// One process gets the same name and kind in the list, the groups, the detail and control.
namespace tavlod::telemetry {

// One process as the phone shows it.
struct ProcessRow {
  std::string name;
  std::string user;
  // The executable's app bundle: the path up to and including the first ".app" followed by "/".
  std::optional<std::string> bundle;
  // That bundle's name: its last component without the extension.
  std::optional<std::string> owner;
  std::string path;
  std::optional<int32_t> threads;
  double cpu = 0;  // rounded to three decimals
  double mem = 0;  // resident bytes
  uint32_t pid = 0;
  bool app = false;   // the path holds ".app/Contents/MacOS/"
  bool mine = false;  // the process runs as the daemon's user
};

// The row of `info`. `user_names` is the table's cache, whose lock (`names_mutex`) the caller
// holds; a user id seen for the first time is added to it.
ProcessRow process_row(const ProcessInfo& info, std::map<uint32_t, std::string>& user_names,
                       uint32_t own_uid);

// The name of the innermost app bundle whose Contents/MacOS folder holds the executable; nothing
// when the path holds no ".app/Contents/MacOS/".
std::optional<std::string> bundle_app_name(std::string_view path);

// "system", "app", "helper", "homebrew" or "other".
std::string process_kind(std::string_view path, const std::optional<std::string>& bundle);

// {"pid", "name", "cpu", "mem", "user", "app", "mine", "bundle", "owner", "path"} and "threads"
// when known.
nlohmann::ordered_json serialize_row(const ProcessRow& row);

// Whether `text`, or `second`, holds the trimmed `filter` with letter case ignored; an absent or
// blank filter holds for everything.
bool matches_filter(const std::optional<std::string>& filter, std::string_view text,
                    const std::optional<std::string>& second = std::nullopt);

// The busiest processes: {"cpu": [rows], "memory": [rows], "count"}, each order cut to 30 rows,
// "count" the number of processes before filtering (by the row's name or owner). Stamps the
// demand and refreshes a table 5 seconds old or older first.
nlohmann::ordered_json process_list(ProcessTable& table, const std::optional<std::string>& filter);

// The processes grouped by app: {"cpu": [groups], "memory": [groups], "count", "processes"}, each
// order cut to 40 groups of at most 8 member rows, "count" the groups that match the filter (by
// the group's name), "processes" the number of processes. Stamps the demand and refreshes a table
// 5 seconds old or older first.
nlohmann::ordered_json app_groups(ProcessTable& table, const std::optional<std::string>& filter);

}  // namespace tavlod::telemetry
