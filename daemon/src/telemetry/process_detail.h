#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "daemon/src/telemetry/processes.h"

// One process in depth (parent, command line, start and run time, its app bundle's facts, its
// framework) and quitting a process of the user's own. Log target `tavlod::telemetry`.
namespace tavlod::telemetry {

// The object of one process: {"pid", "ppid", "user", "mine", "name", "path", "command",
// "started", "elapsed", "cpu", "mem", "parent", "bundle", "owner", "kind", "framework",
// "privateFramework", "bundleId", "version", "copyright"}; nothing when the process cannot be
// seen. Stamps the demand and refreshes a table 5 seconds old or older first; blocking (it may
// run `ps` and read the bundle's Info.plist, with no lock of the table held).
std::optional<nlohmann::ordered_json> process_detail(ProcessTable& table, uint32_t pid);

// Why a quit was refused: an HTTP status and the error the phone gets.
struct Refusal {
  unsigned status = 0;
  std::string message;
};

// Quits the process `pid`: SIGTERM, or SIGKILL with `force`, sent only after every check and
// only to the process the checks saw. Gives the process's display name, or the refusal: 404 "no
// such process" (also for an id that is no single process: 0, or one beyond the platform's ids),
// 403 "not your process" (another user's, the superuser's, or the first process),
// 403 "protected process" (named "Tavlo", "tavlod" or "loginwindow"). Whether the process then
// ends is not waited for. Blocking (it reads the process's records).
std::variant<std::string, Refusal> control_process(ProcessTable& table, uint64_t pid, bool force);

// The run time as the phone shows it: "1-01:01:01" from a day on, "01:02:05" from an hour on,
// else "01:05".
std::string format_elapsed(int64_t seconds);

// The start, in Unix seconds, that `ps -o etime=` output means at `now`: "[[dd-]hh:]mm:ss". 0 when
// the days do not read as a number or there are not two or three numbers.
int64_t start_from_etime(std::string_view etime, int64_t now);

// The framework an executable lives in: the first path piece of at least 10 bytes that ends in
// ".framework", without that ending; nothing without one.
std::optional<std::string> framework_name(std::string_view path);

// The command line of a process from its arguments (invalid UTF-8 replaced, joined by blanks), or
// `path` when they cannot be read or give nothing.
std::string command_line(const std::optional<std::vector<std::string>>& arguments,
                         const std::string& path);

}  // namespace tavlod::telemetry
