/*
 * Turns docker's listing, one JSON object per line, into rows under the daemon's own keys, and
 * separately merges a container's two log streams by the time at the start of each line. Listing
 * failures end in an empty list instead of an error.
 */
#include "daemon/src/devtools/containers.h"

#include <algorithm>
#include <vector>

#include "common/json.h"
#include "daemon/src/core/runners.h"

namespace tavlod::devtools {

std::string docker_program() {
  return core::find_executable("docker").value_or("docker");
}

std::optional<nlohmann::ordered_json> read_json_line(std::string_view line) {
  auto value = tavlo::parse_json<nlohmann::ordered_json>(line);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

nlohmann::ordered_json container_rows(std::string_view output) {
  // Our key and docker's field of the same meaning.
  static constexpr std::pair<const char*, const char*> kFields[] = {
      {"id", "ID"},       {"name", "Names"},    {"image", "Image"},
      {"state", "State"}, {"status", "Status"}, {"ports", "Ports"}};
  auto rows = nlohmann::ordered_json::array();
  for (auto line : core::output_lines(output)) {
    auto value = read_json_line(line);
    // A line that is not JSON, such as a notice between the rows, is skipped without losing the
    // other containers.
    if (!value) continue;
    nlohmann::ordered_json row;
    for (auto [key, field] : kFields) {
      const auto* member = tavlo::json_member(*value, field);
      row[key] = member ? *member : nullptr;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

boost::asio::awaitable<nlohmann::ordered_json> list_containers() {
  std::vector<std::string> args{"ps", "-a", "--format", "{{json .}}"};
  auto run = co_await core::run_capture(docker_program(), std::move(args), std::nullopt,
                                        kContainerListLimit);
  nlohmann::ordered_json list;
  // True means only that docker answered with exit code 0; a successful run that lists no
  // containers still counts as running.
  bool running = run && run->code == 0;
  list["running"] = running;
  list["containers"] = running ? container_rows(run->stdout_text) : nlohmann::ordered_json::array();
  co_return list;
}

std::string merge_log_lines(std::string_view stdout_text, std::string_view stderr_text) {
  auto lines = core::output_lines(stdout_text);
  auto errors = core::output_lines(stderr_text);
  lines.insert(lines.end(), errors.begin(), errors.end());
  // A line without a space is its own key, since `substr` then takes it whole. Keys are compared
  // as text, so the order follows time only where the timestamps share one format.
  auto key = [](std::string_view line) { return line.substr(0, line.find(' ')); };
  // With "2 b" on stdout and "1 a", "2 c" on stderr, the result is "1 a", "2 b", "2 c". A plain
  // sort could swap lines with equal times.
  std::stable_sort(lines.begin(), lines.end(),
                   [&](std::string_view a, std::string_view b) { return key(a) < key(b); });
  std::string merged;
  for (auto line : lines) {
    merged += line;
    merged += '\n';
  }
  return merged;
}

}  // namespace tavlod::devtools
