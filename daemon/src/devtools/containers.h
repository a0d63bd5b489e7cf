#pragma once

// Docker containers as the phone sees them: the list from `docker ps -a` and a container's two log
// streams merged into one time-ordered text.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace tavlod::devtools {

inline constexpr std::chrono::seconds kContainerListLimit{10};

// The docker program: where the tools resolver finds it, or the bare name, which then fails to
// start like any missing tool.
std::string docker_program();

// One line of a tool's output read as JSON; nothing when it is not valid JSON.
std::optional<nlohmann::ordered_json> read_json_line(std::string_view line);

// {"running", "containers"}: one row {"id", "name", "image", "state", "status", "ports"} per JSON
// line docker printed, each value copied from docker's own field (null when absent); "running" is
// false and the list empty when docker is missing, slow or failing. Never fails.
boost::asio::awaitable<nlohmann::ordered_json> list_containers();

// The rows of `docker ps -a --format {{json .}}` output.
nlohmann::ordered_json container_rows(std::string_view output);

// The lines of both streams of `docker logs --timestamps`, ordered stably by the text before each
// line's first space (its time), stdout's first among equals, each ending with a line feed.
std::string merge_log_lines(std::string_view stdout_text, std::string_view stderr_text);

}  // namespace tavlod::devtools
